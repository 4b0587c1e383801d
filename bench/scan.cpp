// Scan throughput: one job folder of 1,000 sub-folders with 100 small photos each, the
// database on the same disk. Prints files per second for a first scan and for a rescan
// after 10 % of the files were deleted, beside `find` listing the same tree with sizes
// in the same run.
//
// Usage: bench_scan [base-dir]   (default: $TMPDIR or /tmp)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "db/database.h"
#include "platform/fs.h"
#include "scanner/scan.h"
#include "wedding/repository.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs find over the tree with its output thrown away; returns the seconds it took.
double time_find(const std::string& root) {
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    FILE* null = std::freopen("/dev/null", "w", stdout);
    (void)null;
    execlp("find", "find", root.c_str(), "-type", "f", "-printf", "%s %p\n", static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fprintf(stderr, "find failed\n");
    std::exit(1);
  }
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base_dir = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
  std::string tmpl = base_dir + "/vellano-bench-scan-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path base = tmpl;
  const fs::path root = base / "2024_06_12 Hilton - Ayşe - Mehmet";

  auto t0 = Clock::now();
  for (int d = 0; d < kFolders; ++d) {
    fs::path sub = root / fmt::format("Klasör {:04}", d);
    fs::create_directories(sub);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      std::ofstream(sub / fmt::format("IMG_{:04}.jpg", f), std::ios::binary) << 'x';
    }
  }
  std::fprintf(stderr, "tree of %d files made in %.1f s\n", kFolders * kFilesPerFolder, seconds_since(t0));

  auto db = std::make_shared<vellano::db::DbMutex>(vellano::db::Database((base / "vellano.db").string()));
  std::string job;
  {
    vellano::db::models::CreateWeddingInput in;
    in.date = "2024-06-12";
    in.venue = "Hilton";
    in.email_primary = "a@example.com";
    in.phone_primary = "+905321234567";
    in.folder_path = root.string();
    auto g = db->lock();
    job = vellano::wedding::repository::create_wedding(g.conn(), in).id;
  }

  // Warm the page and inode caches for both sides: one find, one plain walk.
  time_find(root.string());
  std::size_t walked = 0;
  vellano::platform::fs::walk(root.string(), {nullptr, [&](auto&, auto&, auto) { ++walked; }, nullptr});

  const double find1 = time_find(root.string());
  t0 = Clock::now();
  auto first = vellano::scanner::scan_wedding(*db, job);
  const double scan1 = seconds_since(t0);

  int removed = 0;
  for (int d = 0; d < kFolders; ++d) {
    for (int f = 0; f < kFilesPerFolder; f += 10) {
      fs::remove(root / fmt::format("Klasör {:04}", d) / fmt::format("IMG_{:04}.jpg", f));
      ++removed;
    }
  }
  time_find(root.string());
  const double find2 = time_find(root.string());
  t0 = Clock::now();
  auto second = vellano::scanner::scan_wedding(*db, job);
  const double scan2 = seconds_since(t0);

  const double n1 = static_cast<double>(first.files_found);
  const double n2 = static_cast<double>(second.files_found);
  std::printf("files: first scan %llu, rescan %llu (after deleting %d)\n",
              static_cast<unsigned long long>(first.files_found),
              static_cast<unsigned long long>(second.files_found), removed);
  std::printf("first scan: %10.0f files/s   find: %10.0f files/s   scan/find: %.3f\n", n1 / scan1,
              n1 / find1, find1 / scan1);
  std::printf("rescan:     %10.0f files/s   find: %10.0f files/s   scan/find: %.3f\n", n2 / scan2,
              n2 / find2, find2 / scan2);

  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
