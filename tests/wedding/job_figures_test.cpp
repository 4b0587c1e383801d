// ctest-labels: jobs media
// The figures a job row keeps of its index rows (file, photo and video counts, total
// bytes) against the aggregate over file_index, after each way the index is written.
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backup/backup.h"
#include "commands/media.h"
#include "commands/wedding.h"
#include "scanner/file_index.h"
#include "scanner/library_fixture.h"
#include "scanner/records.h"
#include "scanner/scan.h"
#include "scanner/watched_roots.h"
#include "support/clock.h"
#include "support/temp_home.h"
#include "wedding/repository.h"
#include "workspace/reset.h"

namespace {

namespace fs = std::filesystem;
namespace repo = vellano::wedding::repository;
using vellano::testing::write_file;

using Figures = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>;

// Per job: the figures the job list shows, and the aggregate of the job's index rows.
std::map<std::string, Figures> listed(vellano::db::Connection& conn) {
  std::map<std::string, Figures> out;
  for (const auto& w : repo::list_weddings(conn, std::nullopt)) {
    // A figure the row lacks shows as -1, which no count or sum in the aggregate can equal, so it
    // fails the comparison and does not pass for an empty job.
    out[w.id] = {w.file_count.value_or(-1), w.photo_count.value_or(-1), w.video_count.value_or(-1),
                 w.total_size_bytes.value_or(-1)};
  }
  return out;
}

std::map<std::string, Figures> aggregate(vellano::db::Connection& conn) {
  std::map<std::string, Figures> out;
  // The LEFT JOIN keeps jobs without index rows: COUNT(f.id) gives them 0, and COALESCE turns the
  // NULL of an empty SUM into 0. Summing a comparison counts the rows where it holds.
  auto st = conn.prepare(
      "SELECT w.id, COUNT(f.id), COALESCE(SUM(f.file_type = 'photo'), 0), COALESCE(SUM(f.file_type = 'video'), 0), "
      "COALESCE(SUM(f.size_bytes), 0) FROM weddings w LEFT JOIN file_index f ON f.wedding_id = w.id GROUP BY w.id");
  while (st.step()) out[st.text(0)] = {st.int64(1), st.int64(2), st.int64(3), st.int64(4)};
  return out;
}

// Comparing this text and not the maps makes a failure print readable figures; a std::map is
// ordered by id, so equal maps give equal text.
std::string show(const std::map<std::string, Figures>& m) {
  std::string s;
  for (const auto& [id, f] : m) {
    s += fmt::format("{}: {} files, {} photos, {} videos, {} bytes\n", id, std::get<0>(f), std::get<1>(f),
                     std::get<2>(f), std::get<3>(f));
  }
  return s;
}

class JobFigures : public vellano::testing::LibraryFixture {
 public:
  void SetUp() override {
    LibraryFixture::SetUp();
    a_dir = mkdir("roots/in/2024_06_01 Ayşe Mehmet");
    // Lies beside roots, not under it, which is what lets the purge step further down remove job b
    // while a stays.
    b_dir = mkdir("outside/2024_07_02 Elif Can");
    write_file(fs::path(a_dir) / "IMG_1.JPG", std::string(100, 'a'));
    write_file(fs::path(a_dir) / "IMG_2.jpg", std::string(250, 'b'));
    write_file(fs::path(a_dir) / "gelin/IMG_3.jpg", std::string(7, 'c'));
    write_file(fs::path(a_dir) / "klip.mp4", std::string(1000, 'd'));
    write_file(fs::path(b_dir) / "DSC_9.jpg", std::string(40, 'e'));
    write_file(fs::path(b_dir) / "film.MOV", std::string(333, 'f'));
    a = make_job({.date = "2024-06-01", .folder = a_dir});
    b = make_job({.date = "2024-07-02", .folder = b_dir});
    vellano::scanner::scan_wedding(*db, a);
    vellano::scanner::scan_wedding(*db, b);
  }

  // The figures equal the aggregate for every job, and the index is not empty unless
  // the operation emptied it on purpose.
  void expect_figures_match(const std::string& step) {
    // The lock is taken here and held for both readings, so they see the same state; callers
    // release their own lock first.
    auto g = db->lock();
    const auto shown = listed(g.conn());
    const auto counted = aggregate(g.conn());
    EXPECT_EQ(show(shown), show(counted)) << step;
    for (const auto& w : repo::list_weddings(g.conn(), std::nullopt)) {
      // The single-job query is checked against the list as well, so the two ways of reading a job
      // cannot drift apart.
      const auto one = repo::get_wedding(g.conn(), w.id);
      EXPECT_EQ(one.file_count, w.file_count) << step;
      EXPECT_EQ(one.total_size_bytes, w.total_size_bytes) << step;
    }
  }

  std::string row_id(const std::string& name) {
    // Searches the rows of every job, so the name must be unique in the index; an unknown name
    // gives an empty string.
    return text("SELECT id FROM file_index WHERE filename = ?1", name).value_or("");
  }

  std::string a_dir, b_dir, a, b;
};

struct Operation {
  const char* name;
  std::function<void(JobFigures&)> run;
  // The aggregate the operation leaves for job a: files, photos, videos, bytes (none
  // when job a is gone).
  std::optional<Figures> a_after;
};

// The operations run in order on one database and one folder tree, each starting from what the
// earlier ones left. Moving, adding or dropping one changes the figures expected after it.
TEST_F(JobFigures, EqualTheAggregateAfterEveryWriteOfTheIndex) {
  // Job a has 100 + 250 + 7 + 1000 = 1357 bytes in three photos and a video; job b has 40 + 333 =
  // 373 in one of each. The upper-case JPG and MOV count like the lower-case ones.
  const Figures a_scanned{4, 3, 1, 1357};
  EXPECT_EQ(show(listed(db->lock().conn())),
            show({{a, a_scanned}, {b, Figures{2, 1, 1, 373}}}));

  // Shared by two operations through a reference: the delete step fills it and the restore step
  // puts the same entry back, so it must outlive the table.
  vellano::scanner::FileIndexEntry removed;
  const std::vector<Operation> operations = {
      {"first scan", [](JobFigures&) {}, a_scanned},
      {"rescan: a photo grew, one vanished, one came",
       [](JobFigures& f) {
         // The photo grows by 50 bytes, a 7-byte photo goes and a 20-byte PDF comes: 1357 + 50 - 7
         // + 20 = 1420. The PDF counts as a file but as neither photo nor video, so photos fall
         // from 3 to 2.
         write_file(fs::path(f.a_dir) / "IMG_2.jpg", std::string(300, 'b'));
         fs::remove(fs::path(f.a_dir) / "gelin/IMG_3.jpg");
         write_file(fs::path(f.a_dir) / "sozlesme.pdf", std::string(20, 'p'));
         vellano::scanner::scan_wedding(*f.db, f.a);
       },
       Figures{4, 2, 1, 1420}},
      {"unchanged rescan", [](JobFigures& f) { vellano::scanner::scan_wedding(*f.db, f.a); }, Figures{4, 2, 1, 1420}},
      {"delete an index row",
       [&removed](JobFigures& f) {
         const std::string id = f.row_id("klip.mp4");
         // The entry is read before its row is deleted, as the restore needs it. Without the
         // 1000-byte video, 420 bytes are left.
         removed = vellano::scanner::get_file_for_wedding(*f.db, f.a, id).value();
         vellano::commands::scanner::delete_file_index_entry(*f.db, id);
       },
       Figures{3, 2, 0, 420}},
      {"restore the index row",
       [&removed](JobFigures& f) { vellano::commands::scanner::restore_file_index_entry(*f.db, removed); },
       Figures{4, 2, 1, 1420}},
      {"a file moves to the job whose folder now holds it",
       [](JobFigures& f) {
         const std::string inner = f.mkdir("roots/in/2024_06_01 Ayşe Mehmet/gelin");
         const std::string c = f.make_job({.date = "2024-06-01", .email = "c@example.com", .folder = inner});
         write_file(fs::path(inner) / "IMG_4.jpg", std::string(5, 'g'));
         // IMG_4 lies under the folders of both jobs, but after the two scans it counts for c
         // alone, so a keeps its 4 files and 1420 bytes.
         vellano::scanner::scan_wedding(*f.db, f.a);
         vellano::scanner::scan_wedding(*f.db, c);
       },
       Figures{4, 2, 1, 1420}},
      {"a job scanned first takes files another job's rows hold, in statements of many rows",
       [](JobFigures& f) {
         // Twelve files indexed under job a, then a job for their folder with 48 more:
         // the new job's rows meet a's in the middle of its statements.
         const std::string inner = f.mkdir("roots/in/2024_06_01 Ayşe Mehmet/detay");
         for (int i = 0; i < 12; ++i) write_file(fs::path(inner) / fmt::format("D_{:02}.jpg", i), "x");
         vellano::scanner::scan_wedding(*f.db, f.a);
         // The 4 files a had plus the 12 new ones.
         EXPECT_EQ(f.count(fmt::format("SELECT COUNT(*) FROM file_index WHERE wedding_id = '{}'", f.a)), 16);
         for (int i = 12; i < 60; ++i) write_file(fs::path(inner) / fmt::format("D_{:02}.jpg", i), "x");
         const std::string e = f.make_job({.date = "2024-06-01", .email = "e@example.com", .folder = inner});
         vellano::scanner::scan_wedding(*f.db, e);
         EXPECT_EQ(f.count(fmt::format("SELECT COUNT(*) FROM file_index WHERE wedding_id = '{}'", e)), 60);
         // The same 60 as for job e alone, so the twelve rows moved from a to e and were not
         // doubled.
         EXPECT_EQ(f.count("SELECT COUNT(*) FROM file_index WHERE filename GLOB 'D_*'"), 60);
       },
       Figures{4, 2, 1, 1420}},
      {"a rescan after many files vanished deletes their rows in groups",
       [](JobFigures& f) {
         const fs::path inner = fs::path(f.a_dir) / "detay";
         for (int i = 0; i < 55; ++i) fs::remove(inner / fmt::format("D_{:02}.jpg", i));
         // The id was local to the step before, so the job is found again by its email address.
         const auto e = f.text("SELECT id FROM weddings WHERE email_primary = ?1", "e@example.com").value();
         ::testing::internal::CaptureStderr();
         vellano::scanner::scan_wedding(*f.db, e);
         ::testing::internal::GetCapturedStderr();
         // D_55 to D_59 are left; they turn up again in the figures after the workspace reset.
         EXPECT_EQ(f.count("SELECT COUNT(*) FROM file_index WHERE filename GLOB 'D_*'"), 5);
       },
       Figures{4, 2, 1, 1420}},
      {"remove a folder, then rescan",
       [](JobFigures& f) {
         // The folders are fetched in a lambda of their own so that its lock is released before
         // remove_wedding_folder is given the same database.
         auto folders = [&] {
           auto g = f.db->lock();
           return repo::get_folders(g.conn(), f.b);
         }();
         vellano::commands::wedding::remove_wedding_folder(*f.db, folders.at(0).id);
         vellano::scanner::scan_wedding(*f.db, f.b);
       },
       Figures{4, 2, 1, 1420}},
      {"purge of jobs outside every root",
       [](JobFigures& f) {
         // Job b gets its folder and rows back first, so that the purge has index rows to take
         // away with the job.
         f.add_folder(f.b, f.b_dir);
         vellano::scanner::scan_wedding(*f.db, f.b);
         std::filesystem::create_directories(f.tree / "roots");
         f.add_root(f.tree / "roots");
         vellano::scanner::sync_watched_scope(*f.db);
       },
       Figures{4, 2, 1, 1420}},
      {"delete a job",
       [](JobFigures& f) {
         const auto c = f.text("SELECT id FROM weddings WHERE email_primary = ?1", "c@example.com").value();
         vellano::commands::wedding::delete_wedding(*f.db, c);
       },
       Figures{4, 2, 1, 1420}},
      {"workspace reset",
       [](JobFigures& f) {
         {
           auto g = f.db->lock();
           // The lock ends with this block, before make_job and the scan use the database again.
           vellano::workspace::reset_workspace_tables(g.conn());
         }
         // The reset removed the old job, so f.a takes the new id, which the checks after each
         // operation look up. The scan finds all that is still on disk: the 4 files of 1420 bytes,
         // IMG_4 with 5 and five D files of 1 byte, so 10 files and 1430 bytes.
         f.a = f.make_job({.date = "2024-06-01", .folder = f.a_dir});
         vellano::scanner::scan_wedding(*f.db, f.a);
       },
       Figures{10, 8, 1, 1430}},
  };
  for (const Operation& op : operations) {
    op.run(*this);
    expect_figures_match(op.name);
    auto g = db->lock();
    const auto counted = aggregate(g.conn());
    ASSERT_EQ(counted.count(a), op.a_after ? 1u : 0u) << op.name;
    if (op.a_after) {
      EXPECT_EQ(show({{a, counted.at(a)}}), show({{a, *op.a_after}})) << op.name;
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM weddings"), 1) << "the purge removed job b, the reset the rest";
}

// A backup whose job rows carry false figures (with this program's triggers, or with a
// trigger of the same name that keeps none) restores with figures counted afresh and
// with triggers that keep them again.
TEST_F(JobFigures, ARestoredBackupIsRecountedAndGetsItsTriggersBack) {
  const std::vector<std::pair<const char*, const char*>> crafts = {
      {"false figures", ""},
      {"false figures and a trigger that keeps none",
       "DROP TRIGGER file_index_figures_insert;"
       "CREATE TRIGGER file_index_figures_insert AFTER INSERT ON file_index BEGIN SELECT 1; END;"},
  };
  // A destructor puts the clock back however the test ends, so the set time does not leak into
  // later tests.
  struct ClockReset {
    ~ClockReset() { vellano::support::clock::testing::reset(); }
  } reset;
  // The file count expected for job a; it grows by one each round, and also sets the time and the
  // names used in that round.
  std::int64_t files = 4;
  for (const auto& [name, extra_sql] : crafts) {
    // Each restore keeps a safety copy named by its second.
    vellano::support::clock::testing::set(std::chrono::system_clock::from_time_t(1780000000 + files * 60));
    const fs::path crafted_dir = dir / fmt::format("crafted{}", files);
    fs::create_directories(crafted_dir);
    const fs::path crafted_db = crafted_dir / "vellano.db";
    // VACUUM INTO does not write over a database that is already there, hence a new folder for
    // each round. The copy keeps the job ids, so a is still valid after the restore.
    db->lock()->exec(fmt::format("VACUUM INTO '{}'", crafted_db.string()));
    {
      auto crafted = std::make_shared<vellano::db::DbMutex>(vellano::db::Database(crafted_db.string()));
      auto g = crafted->lock();
      // Written after the copy was opened, so that nothing done on opening can correct the false
      // figures before the export.
      g->exec("UPDATE weddings SET file_count = 999, photo_count = 998, video_count = 997, total_size_bytes = 12345;");
      g->exec(extra_sql);
      g.unlock();
      vellano::backup::export_backup(*crafted, (crafted_dir / "yedek.zip").string());
    }
    const auto result = vellano::backup::restore_backup(*db, (crafted_dir / "yedek.zip").string());
    EXPECT_TRUE(result.needs_restart) << name;
    expect_figures_match(std::string(name) + ", after the restore");
    EXPECT_EQ(db->lock()->query_row("SELECT file_count FROM weddings WHERE id = ?1",
                                    [](const vellano::db::Statement& r) { return r.int64(0); }, a),
              files)
        << name;
    // IMG_14 and then IMG_15 are new names, so the scan has to insert a row. With the trigger that
    // keeps none still in place, the count would not rise.
    write_file(fs::path(a_dir) / fmt::format("IMG_{}.jpg", 10 + files), std::string(11, 'h'));
    vellano::scanner::scan_wedding(*db, a);
    ++files;
    expect_figures_match(std::string(name) + ", a scan after the restore");
    EXPECT_EQ(db->lock()->query_row("SELECT file_count FROM weddings WHERE id = ?1",
                                    [](const vellano::db::Statement& r) { return r.int64(0); }, a),
              files)
        << name;
  }
}

// A file written over the database in place (the same inode) by a swap is recounted too.
TEST_F(JobFigures, AFileSwappedInAtTheSameInodeIsRecounted) {
  const fs::path crafted_db = dir / "crafted.db";
  db->lock()->exec(fmt::format("VACUUM INTO '{}'", crafted_db.string()));
  {
    // This connection closes with the block, so the false figures are in crafted.db before it is
    // copied.
    vellano::db::Connection raw(crafted_db.string(), vellano::db::open_flags());
    raw.exec("UPDATE weddings SET file_count = 999, total_size_bytes = 12345");
  }
  struct stat before {};
  ASSERT_EQ(::stat((dir / "v.db").c_str(), &before), 0);
  {
    auto g = db->lock();
    g.reopen_with([&](const std::string& path) {
      // The log files belong to the old contents; left behind, SQLite could apply them to the new
      // file.
      fs::remove(path + "-wal");
      fs::remove(path + "-shm");
      // Overwriting writes into the existing file, where a rename over it would bring another
      // inode.
      fs::copy_file(crafted_db, path, fs::copy_options::overwrite_existing);
    });
  }
  struct stat after {};
  ASSERT_EQ(::stat((dir / "v.db").c_str(), &after), 0);
  ASSERT_EQ(before.st_ino, after.st_ino) << "the swap should have kept the inode";
  expect_figures_match("after the swap");
  EXPECT_EQ(db->lock()->query_row("SELECT file_count FROM weddings WHERE id = ?1",
                                  [](const vellano::db::Statement& r) { return r.int64(0); }, a),
            4);
}

// A database of the schema before the kept figures (no columns, no triggers) opens with
// the figures of its index rows; a second open recounts nothing.
TEST_F(JobFigures, AnUpgradeCountsTheFiguresFromTheIndex) {
  const fs::path old_db = dir / "old.db";
  db->lock()->exec(fmt::format("VACUUM INTO '{}'", old_db.string()));
  {
    vellano::db::Connection raw(old_db.string(), vellano::db::open_flags());
    // The triggers go before the columns, because SQLite refuses to drop a column that a trigger
    // still uses.
    raw.exec(
        "DROP TRIGGER file_index_figures_insert; DROP TRIGGER file_index_figures_delete;"
        "DROP TRIGGER file_index_figures_update;"
        "ALTER TABLE weddings DROP COLUMN file_count; ALTER TABLE weddings DROP COLUMN photo_count;"
        "ALTER TABLE weddings DROP COLUMN video_count; ALTER TABLE weddings DROP COLUMN total_size_bytes;"
        "PRAGMA user_version = 0;");
    // Added while no trigger exists, so only a count of the index can find it. The earliest date
    // picks job a, which then has 4 + 1 = 5 files and 1 + 1 = 2 videos.
    raw.exec("INSERT INTO file_index (id, wedding_id, full_path, filename, extension, size_bytes, file_type, "
             "indexed_at) SELECT 'extra', id, '/x/extra.mp4', 'extra.mp4', 'mp4', 5000, 'video', 'x' FROM weddings "
             "ORDER BY date LIMIT 1");
  }
  auto upgraded = std::make_shared<vellano::db::DbMutex>(vellano::db::Database(old_db.string()));
  {
    auto g = upgraded->lock();
    EXPECT_EQ(show(listed(g.conn())), show(aggregate(g.conn())));
    EXPECT_EQ(repo::get_wedding(g.conn(), a).file_count, 5);
    EXPECT_EQ(repo::get_wedding(g.conn(), a).video_count, 2);
    // Figures that drifted by hand are left to the next recount: an ordinary start
    // trusts the file it counted in.
    g->exec("UPDATE weddings SET file_count = 0");
  }
  // Drops the last reference, which closes the database, so the next line is a true second open.
  upgraded.reset();
  auto again = std::make_shared<vellano::db::DbMutex>(vellano::db::Database(old_db.string()));
  auto g = again->lock();
  // Still 0: the second open did not count again, and the explicit recount below is what repairs
  // it.
  EXPECT_EQ(repo::get_wedding(g.conn(), a).file_count, 0);
  vellano::db::migrations::recount_job_figures(g.conn());
  EXPECT_EQ(show(listed(g.conn())), show(aggregate(g.conn())));
}

}  // namespace
