// Discovery throughput: one watched root of 10,000 job folders with grammar names, 20
// small photos each and a contact file in every second one; the database on the same
// disk, caches warm. Prints folders per second for the first pass (which makes every
// job) and the second (which links every folder again and rescans every job), each
// beside `find` listing the same tree with sizes in the same run; then a third pass over
// the unchanged tree (what every start does).
//
// Usage: bench_discovery [base-dir] [folders]   (default: $TMPDIR or /tmp, 10000)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "timing.h"

#include "db/database.h"
#include "scanner/auto_import.h"
#include "scanner/watched_roots.h"

namespace {

namespace fs = std::filesystem;
using vellano::bench::Clock;
using vellano::bench::seconds_since;
using vellano::bench::time_find;

constexpr int kPhotosPerFolder = 20;


}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base_dir = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
  const int folders = argc > 2 ? std::atoi(argv[2]) : 10000;
  std::string tmpl = base_dir + "/vellano-bench-discovery-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path base = tmpl;
  const fs::path root = base / "Arsiv";

  auto t0 = Clock::now();
  for (int i = 0; i < folders; ++i) {
    const int month = 1 + i % 12;
    const int day = 1 + (i / 12) % 28;
    const int year = 2020 + (i / 336) % 10;
    fs::path job = root / fmt::format("{:04}_{:02}_{:02} Salon {:05} - Ayşe - Mehmet", year, month, day, i);
    fs::create_directories(job);
    for (int p = 0; p < kPhotosPerFolder; ++p) {
      std::ofstream(job / fmt::format("IMG_{:04}.jpg", p), std::ios::binary) << "jpeg";
    }
    if (i % 2 == 0) {
      std::ofstream(job / "contact.json") << fmt::format(
          R"({{"client": "Ayşe {0}", "email": "musteri{0}@example.com", "phone": "0532{0:07}"}})", i);
    }
  }
  std::fprintf(stderr, "tree of %d folders made in %.1f s\n", folders, seconds_since(t0));
  vellano::bench::settle_disk();

  auto db = std::make_shared<vellano::db::DbMutex>(vellano::db::Database((base / "vellano.db").string()));
  vellano::scanner::add_watched_root(*db, root.string());

  time_find(root.string(), vellano::bench::FindEntries::all);  // warm the caches
  const double find1 = time_find(root.string(), vellano::bench::FindEntries::all);
  t0 = Clock::now();
  auto first = vellano::scanner::auto_import::auto_discover_weddings(*db);
  const double pass1 = seconds_since(t0);

  const double n = static_cast<double>(folders);
  std::printf("first pass (%llu new):  %9.0f folders/s   find: %9.0f folders/s   pass/find: %.3f\n",
              static_cast<unsigned long long>(first.discovered), n / pass1, n / find1, find1 / pass1);
  std::fflush(stdout);

  time_find(root.string(), vellano::bench::FindEntries::all);
  const double find2 = time_find(root.string(), vellano::bench::FindEntries::all);
  t0 = Clock::now();
  auto second = vellano::scanner::auto_import::auto_discover_weddings(*db);
  const double pass2 = seconds_since(t0);
  std::printf("second pass (%llu linked and rescanned): %9.0f folders/s   find: %9.0f folders/s   pass/find: %.3f\n",
              static_cast<unsigned long long>(second.updated), n / pass2, n / find2, find2 / pass2);

  std::fflush(stdout);

  // Nothing changed since the second pass: every folder is linked as it was and each job's
  // rescan finds what the index holds.
  time_find(root.string(), vellano::bench::FindEntries::all);
  const double find3 = time_find(root.string(), vellano::bench::FindEntries::all);
  t0 = Clock::now();
  auto third = vellano::scanner::auto_import::auto_discover_weddings(*db);
  const double pass3 = seconds_since(t0);
  std::printf("third pass (%llu linked, nothing changed): %9.0f folders/s   find: %9.0f folders/s   pass/find: %.3f\n",
              static_cast<unsigned long long>(third.updated), n / pass3, n / find3, find3 / pass3);

  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
