// A studio's whole archive: one watched root of job folders in year folders, each job of
// tiny photos in its own folder and two sub-folders, the database on the same disk.
// Prints, each beside its peer in the same run:
//   - the index build (first start's discovery, then the bulk scan) in files/s beside
//     `find` listing the tree with sizes;
//   - the job list and a search from a customer's message (best of 5);
//   - a start with nothing changed (the start-up sync) beside `find`'s walk;
//   - the latency of commands answered while that start runs (a job list and a job's
//     file list, one every 20 ms, for at most 60 s): median, 99th percentile (goal under
//     100 ms), max; and the longest hold of the database mutex during that start, by
//     anyone (goal at most 50 ms);
//   - with a second size, the growth of the index build time from the first size.
//
// Usage: bench_studio [base-dir] [files] [jobs]   (default: $TMPDIR or /tmp, 100000, 500)
//        bench_studio [base-dir] 1000000          (100,000 in 500, then 1,000,000 in 5,000)
// A first argument of digits alone is the file count (the base folder is then the default).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "timing.h"

#include "db/database.h"
#include "db/hold_time.h"
#include "scanner/auto_import.h"
#include "scanner/file_index.h"
#include "scanner/watched_roots.h"
#include "watcher/startup_sync.h"
#include "wedding/records.h"
#include "wedding/repository.h"
#include "wedding/search.h"

namespace {

namespace fs = std::filesystem;
using vellano::bench::best_of;
using vellano::bench::Clock;
using vellano::bench::seconds_since;
using vellano::bench::time_find;

double best_find(const std::string& root) {
  time_find(root);  // warm the caches
  return std::min(time_find(root), time_find(root));
}

// The name of job i: a date, a hall and the couple, spread over ten years (within the
// years the folder-name grammar reads today).
std::string job_name(int i, int& year) {
  const int month = 1 + i % 12;
  const int day = 1 + (i / 12) % 28;
  year = 2020 + (i / 336) % 10;
  static const char* halls[] = {"Hilton", "Swissotel", "Çırağan", "Four Seasons", "Divan", "Ritz"};
  static const char* brides[] = {"Ayşe", "Elif", "Zeynep", "Merve", "Selin", "Büşra", "İrem"};
  static const char* grooms[] = {"Mehmet", "Can", "Emre", "Burak", "Oğuz", "Kerem", "Çağrı"};
  return fmt::format("{:04}_{:02}_{:02} {} {:05} - {} - {}", year, month, day, halls[i % 6], i, brides[i % 7],
                     grooms[(i / 7) % 7]);
}

struct Figures {
  double build_s = 0;
  double files = 0;
};

Figures run(const fs::path& base, int files, int jobs) {
  const fs::path root = base / "Arsiv";
  const int per_job = files / jobs;
  auto t0 = Clock::now();
  for (int i = 0; i < jobs; ++i) {
    int year = 0;
    const std::string name = job_name(i, year);
    const fs::path job = root / fmt::format("{:04}", year) / name;
    // Half the photos in the folder itself, a quarter in each of two sub-folders.
    const fs::path places[] = {job, job, job / "RAW", job / "Seçilenler"};
    for (const auto& p : places) fs::create_directories(p);
    for (int f = 0; f < per_job; ++f) {
      std::ofstream(places[f % 4] / fmt::format("DSC_{:05}.jpg", f), std::ios::binary) << 'x';
    }
  }
  std::fprintf(stderr, "tree of %d files in %d jobs made in %.1f s\n", files, jobs, seconds_since(t0));
  vellano::bench::settle_disk();

  auto db = std::make_shared<vellano::db::DbMutex>(vellano::db::Database((base / "vellano.db").string()));
  vellano::scanner::add_watched_root(*db, root.string());

  std::printf("== %d files in %d jobs\n", files, jobs);
  vellano::bench::print_load("at the start of this size");
  const double find_build = best_find(root.string());
  t0 = Clock::now();
  vellano::watcher::run_startup_sync(*db);
  const auto bulk = vellano::scanner::auto_import::bulk_scan(*db);
  const double build = seconds_since(t0);
  std::printf("index build (%llu files, %llu jobs): %9.0f files/s   find: %9.0f files/s   build/find: %.3f   (%.1f s)\n",
              static_cast<unsigned long long>(bulk.total_files), static_cast<unsigned long long>(bulk.scanned),
              files / build, files / find_build, find_build / build, build);
  std::fflush(stdout);

  std::vector<vellano::wedding::Wedding> listed;
  const double t_list = best_of(5, [&] {
    auto g = db->lock();
    listed = vellano::wedding::repository::list_weddings(g.conn(), std::nullopt);
  });
  std::size_t hits = 0;
  // Job 134's date, hall and bride (see job_name).
  const std::string message = "Merhaba, 12 Mart 2020 Çırağan'daki düğünümüzün fotoğrafları için yazıyorum. Elif";
  const double t_search = best_of(5, [&] {
    std::vector<vellano::wedding::Wedding> jobs_read;
    {
      auto g = db->lock();
      jobs_read = vellano::wedding::repository::list_weddings(g.conn(), std::nullopt);
    }
    hits = vellano::wedding::search::search_jobs_from_message(jobs_read, message).size();
  });
  std::printf("job list (%zu jobs): %8.1f ms (goal <= 50 at 1 M files)   search (%zu hits): %8.1f ms (goal <= 100)\n",
              listed.size(), t_list * 1e3, hits, t_search * 1e3);
  std::fflush(stdout);

  // A start with nothing changed, alone and then while the window keeps asking.
  const std::string some_job = listed.empty() ? std::string() : listed[listed.size() / 2].id;
  const double find_start = best_find(root.string());
  t0 = Clock::now();
  vellano::watcher::run_startup_sync(*db);
  const double alone = seconds_since(t0);
  std::printf("start, nothing changed: %8.2f s   find's walk: %8.2f s   start/find: %.1f\n", alone, find_start,
              alone / find_start);
  std::atomic<bool> syncing{true};
  std::vector<double> latencies, list_latencies, file_latencies;
  std::thread window([&] {
    int n = 0;
    const auto began = Clock::now();
    while (syncing.load() && seconds_since(began) < 60) {
      auto c0 = Clock::now();
      const bool list = n++ % 2 == 0;
      if (list) {
        auto g = db->lock();
        (void)vellano::wedding::repository::list_weddings(g.conn(), std::nullopt);
      } else {
        (void)vellano::scanner::get_files_for_wedding(*db, some_job);
      }
      latencies.push_back(seconds_since(c0));
      (list ? list_latencies : file_latencies).push_back(latencies.back());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  vellano::bench::print_load("before the start while the window asks");
  vellano::db::reset_longest_db_hold();
  t0 = Clock::now();
  vellano::watcher::run_startup_sync(*db);
  const double start = seconds_since(t0);
  const double longest_hold = std::chrono::duration<double>(vellano::db::longest_db_hold()).count();
  syncing = false;
  window.join();
  vellano::bench::print_load("after it");
  std::printf("the same start while the window asks: %8.2f s   longest hold of the database mutex: %6.1f ms (goal <= 50)\n",
              start, longest_hold * 1e3);
  auto show = [](const char* what, std::vector<double>& l) {
    if (l.empty()) return;
    std::sort(l.begin(), l.end());
    auto at = [&](double q) { return l[std::min(l.size() - 1, static_cast<std::size_t>(q * l.size()))] * 1e3; };
    std::printf("%s during that start (%zu): median %6.1f ms   p99 %6.1f ms (goal < 100)   max %6.1f ms\n", what,
                l.size(), at(0.5), at(0.99), l.back() * 1e3);
  };
  show("commands", latencies);
  show("  of them job lists", list_latencies);
  show("  of them a job's file list", file_latencies);
  std::fflush(stdout);
  return {build, static_cast<double>(files)};
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::vector<std::string> args(argv + 1, argv + argc);
  // "bench_studio 1000000": the size alone, in the default folder.
  if (!args.empty() && !args[0].empty() && args[0].find_first_not_of("0123456789") == std::string::npos) {
    args.insert(args.begin(), std::string());
  }
  const std::string base_dir = !args.empty() && !args[0].empty() ? args[0] : (tmp && *tmp ? tmp : "/tmp");
  const int files = args.size() > 1 ? std::atoi(args[1].c_str()) : 100000;
  const int jobs = args.size() > 2 ? std::atoi(args[2].c_str()) : std::max(1, files / 200);
  if (files <= 0 || jobs <= 0) {
    std::fprintf(stderr, "usage: bench_studio [base-dir] [files] [jobs]\n");
    return 2;
  }

  auto one = [&](int n, int j) {
    std::string tmpl = base_dir + "/vellano-bench-studio-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    Figures f = run(tmpl, n, j);
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return f;
  };

  if (files > 100000) {
    // The growth from the studio's first size to this one.
    const Figures small = one(100000, 500);
    const Figures large = one(files, jobs);
    std::printf("growth of the index build: %.1f x the time for %.1f x the files (goal <= 1.1 x the files' factor)\n",
                large.build_s / small.build_s, large.files / small.files);
  } else {
    one(files, jobs);
  }
  return 0;
}
