// Scan throughput: one job folder of 1,000 sub-folders with 100 small photos each, the
// database on the same disk. Prints files per second for a first scan, an unchanged
// rescan and a rescan after 10 % of the files were deleted, each beside `find` listing
// the same tree with sizes in the same run (goals: 0.25 and 0.7 of find for the first two),
// and beside the same database work done by a bare SQLite program (bare_writes.h) on a
// copy of the database made just before: the rows read and compared, inserted and deleted,
// without the walk. The rescan after deleting takes at most 1.3 times the bare writes and
// find's walk together.
//
// Listing speed: get_files_for_wedding of a 20,000-file job, and list_weddings with
// 5,000 jobs over 1,000,000 index rows, each beside a bare prepared SELECT reading the
// same rows in the same run (goal: at most 2 times the bare SELECT).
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
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bare_writes.h"
#include "timing.h"

#include "db/database.h"
#include "platform/fs.h"
#include "scanner/file_index.h"
#include "scanner/scan.h"
#include "support/uuid.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace {

namespace fs = std::filesystem;
using vellano::bench::best_of;
using vellano::bench::Clock;
using vellano::bench::seconds_since;
using vellano::bench::time_find;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;


// Reads every column of every row of a prepared statement, as a bare reader of the same
// rows would: kinds holds one letter per column, 't' text, 'o' optional text, 'i' integer.
std::size_t read_all(vellano::db::Statement& st, std::string_view kinds) {
  std::size_t rows = 0;
  std::vector<std::string> texts;
  std::int64_t sum = 0;
  while (st.step()) {
    for (std::size_t c = 0; c < kinds.size(); ++c) {
      const int col = static_cast<int>(c);
      if (kinds[c] == 't') texts.push_back(st.text(col));
      if (kinds[c] == 'o') {
        if (auto v = st.opt_text(col)) texts.push_back(std::move(*v));
      }
      if (kinds[c] == 'i') sum += st.int64(col);
    }
    ++rows;
  }
  st.reset();
  return rows + static_cast<std::size_t>(sum * 0);
}

void list_benchmarks(const fs::path& base) {
  using vellano::db::DbMutex;
  // get_files_for_wedding of one job of 20 folders with 1,000 files each.
  {
    const fs::path root = base / "2024_07_01 Liste";
    for (int d = 0; d < 20; ++d) {
      fs::path sub = root / fmt::format("Bölüm {:02}", d);
      fs::create_directories(sub);
      for (int f = 0; f < 1000; ++f) std::ofstream(sub / fmt::format("DSC_{:04}.jpg", f)) << 'x';
    }
    auto db = std::make_shared<DbMutex>(vellano::db::Database((base / "list.db").string()));
    std::string job;
    {
      vellano::wedding::CreateWeddingInput in;
      in.date = "2024-07-01";
      in.venue = "Liste";
      in.email_primary = "a@example.com";
      in.phone_primary = "+905321234567";
      in.folder_path = root.string();
      auto g = db->lock();
      job = vellano::wedding::repository::create_wedding(g.conn(), in).id;
    }
    vellano::scanner::scan_wedding(*db, job);
    std::size_t listed = 0, bare = 0;
    const double t_list = best_of(5, [&] { listed = vellano::scanner::get_files_for_wedding(*db, job).size(); });
    const double t_bare = best_of(5, [&] {
      auto g = db->lock();
      auto st = g->prepare(
          "SELECT id, wedding_id, full_path, filename, extension, size_bytes, file_type, indexed_at "
          "FROM file_index WHERE wedding_id = ?1 ORDER BY filename");
      st.bind(1, job);
      bare = read_all(st, "tttttitt");
    });
    std::printf("get_file_index (%zu rows): %8.1f ms   bare SELECT (%zu rows): %8.1f ms   ratio: %.2f (goal <= 2)\n",
                listed, t_list * 1e3, bare, t_bare * 1e3, t_list / t_bare);
  }
  // list_weddings with 5,000 jobs over 1,000,000 index rows.
  {
    auto db = std::make_shared<DbMutex>(vellano::db::Database((base / "jobs.db").string()));
    {
      auto g = db->lock();
      vellano::db::Transaction tx(g.conn());
      auto job = g->prepare(
          "INSERT INTO weddings (id, date, venue, email_primary, phone_primary, status, created_at, "
          "updated_at) VALUES (?1, ?2, 'Salon', 'a@example.com', '+905321234567', 'ready', 'x', 'x')");
      auto file = g->prepare(
          "INSERT INTO file_index (id, wedding_id, full_path, filename, extension, size_bytes, "
          "file_type, indexed_at) VALUES (?1, ?2, ?3, ?4, 'jpg', 1000, ?5, 'x')");
      for (int j = 0; j < 5000; ++j) {
        const std::string id = vellano::support::new_uuid_v4();
        job.bind_all(id, fmt::format("20{:02}-{:02}-{:02}", j % 30, j % 12 + 1, j % 28 + 1));
        job.run();
        job.reset();
        for (int f = 0; f < 200; ++f) {
          file.bind_all(vellano::support::new_uuid_v4(), id, fmt::format("/d/{}/{}.jpg", j, f),
                        fmt::format("{}.jpg", f), f % 10 == 0 ? "video" : "photo");
          file.run();
          file.reset();
        }
      }
      tx.commit();
    }
    std::size_t listed = 0, bare = 0;
    const double t_list = best_of(3, [&] {
      auto g = db->lock();
      listed = vellano::wedding::repository::list_weddings(g.conn(), std::nullopt).size();
    });
    // The same rows from a plain aggregate of the index per job.
    const double t_bare = best_of(3, [&] {
      auto g = db->lock();
      auto st = g->prepare(
          "SELECT w.id, w.date, w.time, w.venue, w.hall, w.bride_name, w.groom_name, w.email_primary, "
          "w.phone_primary, w.email_secondary, w.phone_secondary, w.status, w.created_at, w.updated_at, "
          "COALESCE(f.n, 0), COALESCE(f.p, 0), COALESCE(f.v, 0), COALESCE(f.b, 0) FROM weddings w "
          "LEFT JOIN (SELECT wedding_id, COUNT(*) AS n, SUM(file_type = 'photo') AS p, "
          "SUM(file_type = 'video') AS v, SUM(size_bytes) AS b FROM file_index GROUP BY wedding_id) f "
          "ON f.wedding_id = w.id ORDER BY w.date DESC");
      bare = read_all(st, "ttotooottoottt" "iiii");
    });
    std::printf("list_weddings (%zu jobs): %8.1f ms   bare SELECT (%zu rows): %8.1f ms   ratio: %.2f (goal <= 2)\n",
                listed, t_list * 1e3, bare, t_bare * 1e3, t_list / t_bare);
  }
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
  vellano::bench::settle_disk();

  auto db = std::make_shared<vellano::db::DbMutex>(vellano::db::Database((base / "vellano.db").string()));
  std::string job;
  {
    vellano::wedding::CreateWeddingInput in;
    in.date = "2024-06-12";
    in.venue = "Hilton";
    in.email_primary = "a@example.com";
    in.phone_primary = "+905321234567";
    in.folder_path = root.string();
    auto g = db->lock();
    job = vellano::wedding::repository::create_wedding(g.conn(), in).id;
  }

  // The bare SQLite program's run of the same database work on a copy of the database as
  // it is now, given what the walk meets (read here, before anything is timed).
  vellano::bench::BareCounts bare_counts;
  auto bare_writes = [&](const char* name) {
    std::vector<vellano::bench::BareJob> jobs{{job, vellano::bench::files_under(root.string())}};
    const std::string path = (base / name).string();
    {
      auto g = db->lock();
      vellano::bench::copy_database(g->raw(), path);
    }
    bare_counts = vellano::bench::bare_index_writes(path, jobs);
    for (const char* end : {"", "-wal", "-shm"}) fs::remove(path + end);
    return bare_counts.seconds;
  };
  auto show_bare = [&](const char* what, double scan, double bare, double find, const char* goal) {
    std::printf("%s bare writes: %6.3f s (%zu compared, %zu inserted, %zu updated, %zu deleted)   "
                "scan: %6.3f s   find: %6.3f s   scan/(bare+find): %.2f%s\n",
                what, bare, bare_counts.compared, bare_counts.inserted, bare_counts.updated, bare_counts.deleted, scan,
                find, scan / (bare + find), goal);
  };
  vellano::bench::print_load("before the scans");

  // Warm the page and inode caches for both sides: one find, one plain walk.
  time_find(root.string());
  std::size_t walked = 0;
  vellano::platform::fs::walk(root.string(), {nullptr, [&](auto&, auto&, auto) { ++walked; }, nullptr});

  const double find1 = time_find(root.string());
  const double bare1 = bare_writes("bare-first.db");
  const auto counts1 = bare_counts;
  t0 = Clock::now();
  auto first = vellano::scanner::scan_wedding(*db, job);
  const double scan1 = seconds_since(t0);

  time_find(root.string());
  const double find_same = time_find(root.string());
  const double bare_same = bare_writes("bare-same.db");
  const auto counts_same = bare_counts;
  t0 = Clock::now();
  auto same = vellano::scanner::scan_wedding(*db, job);
  const double scan_same = seconds_since(t0);

  int removed = 0;
  for (int d = 0; d < kFolders; ++d) {
    for (int f = 0; f < kFilesPerFolder; f += 10) {
      fs::remove(root / fmt::format("Klasör {:04}", d) / fmt::format("IMG_{:04}.jpg", f));
      ++removed;
    }
  }
  vellano::bench::settle_disk();
  time_find(root.string());
  const double find2 = time_find(root.string());
  const double bare2 = bare_writes("bare-second.db");
  const auto counts2 = bare_counts;
  t0 = Clock::now();
  auto second = vellano::scanner::scan_wedding(*db, job);
  const double scan2 = seconds_since(t0);
  vellano::bench::print_load("after the scans");

  const double n1 = static_cast<double>(first.files_found);
  const double ns = static_cast<double>(same.files_found);
  const double n2 = static_cast<double>(second.files_found);
  std::printf("files: first scan %llu, unchanged rescan %llu, rescan %llu (after deleting %d)\n",
              static_cast<unsigned long long>(first.files_found),
              static_cast<unsigned long long>(same.files_found),
              static_cast<unsigned long long>(second.files_found), removed);
  std::printf("first scan:       %10.0f files/s   find: %10.0f files/s   scan/find: %.3f (goal >= 0.25)\n",
              n1 / scan1, n1 / find1, find1 / scan1);
  std::printf("unchanged rescan: %10.0f files/s   find: %10.0f files/s   scan/find: %.3f (goal >= 0.7)\n",
              ns / scan_same, ns / find_same, find_same / scan_same);
  std::printf("rescan -10 %%:     %10.0f files/s   find: %10.0f files/s   scan/find: %.3f\n",
              n2 / scan2, n2 / find2, find2 / scan2);
  bare_counts = counts1;
  show_bare("first scan:      ", scan1, bare1, find1, "");
  bare_counts = counts_same;
  show_bare("unchanged rescan:", scan_same, bare_same, find_same, "");
  bare_counts = counts2;
  show_bare("rescan -10 %:    ", scan2, bare2, find2, " (goal <= 1.3)");
  std::fflush(stdout);

  list_benchmarks(base);
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
