// Discovery throughput: one watched root of 10,000 job folders with grammar names, 20
// small photos each and a contact file in every second one; the database on the same
// disk, caches warm. Prints folders per second for the first pass (which makes every
// job) and the second (which links every folder again and rescans every job), each
// beside `find` listing the same tree with sizes in the same run; then a third pass over
// the unchanged tree (what every start does). The second and third passes are also printed
// beside the same index work done by a bare SQLite program (bare_writes.h) on a copy of the
// database made just before, given what the rescans' walks meet: each job's rows read and
// compared, the new rows inserted with the job's folder and status writes, without the
// walk. The second pass takes at most 1.3 times the bare writes and find's walk together.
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
#include <vector>

#include <fmt/format.h>

#include "bare_writes.h"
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

// The bare SQLite program's run of a rescan of every job on a copy of the database as it
// is now, the jobs in the order of their folders' paths (the pass's own order), given
// what each job's walk meets (read here, before anything is timed). Returns its seconds.
double bare_rescan(vellano::db::DbMutex& db, const fs::path& copy, vellano::bench::BareCounts& counts) {
  std::vector<vellano::bench::BareJob> jobs;
  std::vector<std::string> folders;
  {
    auto g = db.lock();
    auto st = g->prepare("SELECT wedding_id, path FROM wedding_folders ORDER BY path");
    while (st.step()) {
      jobs.push_back({st.text(0), {}});
      folders.push_back(st.text(1));
    }
  }
  // The disk is read without the mutex, as the program reads it.
  for (std::size_t i = 0; i < jobs.size(); ++i) jobs[i].files = vellano::bench::files_under(folders[i]);
  {
    auto g = db.lock();
    vellano::bench::copy_database(g->raw(), copy.string());
  }
  counts = vellano::bench::bare_index_writes(copy.string(), jobs);
  for (const char* end : {"", "-wal", "-shm"}) fs::remove(copy.string() + end);
  return counts.seconds;
}

void show_bare(const char* what, const vellano::bench::BareCounts& c, double pass, double bare, double find,
               const char* goal) {
  std::printf("%s bare writes: %6.3f s (%zu compared, %zu inserted, %zu updated, %zu deleted)   pass: %6.3f s   "
              "find: %6.3f s   pass/(bare+find): %.2f%s\n",
              what, bare, c.compared, c.inserted, c.updated, c.deleted, pass, find, pass / (bare + find), goal);
}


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

  vellano::bench::print_load("before the passes");
  time_find(root.string(), vellano::bench::FindEntries::all);  // warm the caches
  const double find1 = time_find(root.string(), vellano::bench::FindEntries::all);
  t0 = Clock::now();
  auto first = vellano::scanner::auto_import::auto_discover_weddings(*db);
  const double pass1 = seconds_since(t0);

  const double n = static_cast<double>(folders);
  std::printf("first pass (%llu new):  %9.0f folders/s   find: %9.0f folders/s   pass/find: %.3f\n",
              static_cast<unsigned long long>(first.discovered), n / pass1, n / find1, find1 / pass1);
  std::fflush(stdout);

  vellano::bench::BareCounts counts2, counts3;
  time_find(root.string(), vellano::bench::FindEntries::all);
  const double find2 = time_find(root.string(), vellano::bench::FindEntries::all);
  const double bare2 = bare_rescan(*db, base / "bare-second.db", counts2);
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
  const double bare3 = bare_rescan(*db, base / "bare-third.db", counts3);
  t0 = Clock::now();
  auto third = vellano::scanner::auto_import::auto_discover_weddings(*db);
  const double pass3 = seconds_since(t0);
  std::printf("third pass (%llu linked, nothing changed): %9.0f folders/s   find: %9.0f folders/s   pass/find: %.3f\n",
              static_cast<unsigned long long>(third.updated), n / pass3, n / find3, find3 / pass3);
  vellano::bench::print_load("after the passes");
  show_bare("second pass:", counts2, pass2, bare2, find2, " (goal <= 1.3)");
  show_bare("third pass: ", counts3, pass3, bare3, find3, "");

  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
