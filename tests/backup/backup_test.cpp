// ctest-labels: backup storage
#include "backup/backup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/bridge_fixture.h"
#include "backup/leftovers.h"
#include "backup/restored_data.h"
#include "platform/pending_temps.h"
#include "db/database.h"
#include "support/clock.h"
#include "support/temp_home.h"
#include "support/zip_writer.h"

namespace vellano::backup {
namespace {

namespace fs = std::filesystem;
using vellano::testing::make_temp_dir;
using vellano::testing::read_file;
using vellano::testing::run_command;
using vellano::testing::write_file;

// Quotes a path for the shell commands below. Nothing inside the path is escaped, so it must hold
// no single quote itself; spaces and other shell characters are fine.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// Fills a small fixed set of columns and varies just the id, so the tests tell databases apart by
// their list of ids. The lock is held until the insert is done and is released on return.
void add_wedding(db::DbMutex& db, const std::string& id) {
  auto g = db.lock();
  g->execute("INSERT INTO weddings (id, date, venue, email_primary, phone_primary) VALUES (?1, '2025-06-01', 'Salon', 'a@b.c', '555')", id);
}

// Sorting in SQL lets the tests write expected ids in ascending order, whatever order the rows
// went in.
std::vector<std::string> wedding_ids(db::Connection& c) {
  std::vector<std::string> ids;
  auto st = c.prepare("SELECT id FROM weddings ORDER BY id");
  while (st.step()) ids.push_back(st.text(0));
  return ids;
}

// The guard has to outlive the query, because the connection it hands out is used for as long as
// the other overload runs.
std::vector<std::string> wedding_ids(db::DbMutex& db) {
  auto g = db.lock();
  return wedding_ids(g.conn());
}

// Opens read-only so that the check itself cannot change the file. SQLite answers one row "ok" for
// a sound database, otherwise the first row describes a problem; this returns that first row's
// text.
std::string quick_check(const fs::path& file) {
  db::Connection c(file.string(), SQLITE_OPEN_READONLY);
  return c.query_row("PRAGMA quick_check", [](db::Statement& s) { return s.text(0); });
}

// A database of our schema at `path` holding weddings with these ids.
void make_db_file(const fs::path& path, const std::vector<std::string>& ids) {
  // SQLite creates a missing database file but not its folders. The shared pointer below has a
  // single owner, so the database is closed on return and its rows are in the main file, which is
  // what callers pack into an archive on its own.
  fs::create_directories(path.parent_path());
  auto db = std::make_shared<db::DbMutex>(db::Database(path.string()));
  for (const auto& id : ids) add_wedding(*db, id);
}

// A ZIP written by Python's zipfile (stored), entries in the given order; each entry
// is (name, file whose bytes it holds).
void make_zip(const fs::path& zip, const std::vector<std::pair<std::string, fs::path>>& entries) {
  // The script takes the archive as its first argument and then alternating names and files.
  // Entries {vellano.db, X} and {manifest.json, Y} give a = [vellano.db, X, manifest.json, Y], and
  // the loop writes at i = 0 and i = 2. This builds archives by other means than the exporter, so
  // a restore is not tested just against our own writer.
  std::string cmd =
      "/usr/bin/python3 -W ignore -c 'import sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1],\"w\")\n"
      "a=sys.argv[2:]\n"
      "[z.write(a[i+1],arcname=a[i]) for i in range(0,len(a),2)]\n"
      "z.close()' " + q(zip);
  for (const auto& [name, file] : entries) cmd += " '" + name + "' " + q(file);
  // A fatal assertion leaves this helper alone, not the test that called it; the test goes on and
  // meets a missing or partial archive.
  ASSERT_EQ(run_command(cmd), 0) << cmd;
}

// The counter lasts for the whole run, so several manifests made in one folder get separate names
// (manifest-0.json, manifest-1.json) and a later one does not overwrite one that an archive has
// yet to pack.
fs::path manifest_file(const fs::path& dir, const std::string& text) {
  static int n = 0;
  fs::path p = dir / ("manifest-" + std::to_string(n++) + ".json");
  write_file(p, text);
  return p;
}

// Same bytes as the exporter writes when the clock stands at 1748770212, the value the tests below
// set. Cases that are about something else use it so that the manifest is not the reason for a
// refusal.
constexpr const char* kGoodManifest =
    "{\n  \"version\": 1,\n  \"app_version\": \"0.1.16\",\n  \"created_at\": \"2025-06-01T09:30:12+00:00\",\n"
    "  \"platform\": \"linux\"\n}";

// The mask drops the file type bits and keeps the permission and set-id bits, so the result
// compares directly with 0600. A failed stat records a test failure and gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Finds copies with the plain name: the database's file name with its dots escaped, then exactly
// 14 digits. The whole name must match, so vellano.db.pre-restore-20250601093012.bak counts and
// the same stamp followed by -2 does not. The order is whatever the folder yields.
std::vector<fs::path> safety_copies(const fs::path& db_path) {
  std::vector<fs::path> out;
  const std::regex re(std::regex_replace(db_path.filename().string(), std::regex("\\."), "\\.") +
                      "\\.pre-restore-[0-9]{14}\\.bak");
  for (const auto& e : fs::directory_iterator(db_path.parent_path())) {
    if (std::regex_match(e.path().filename().string(), re)) out.push_back(e.path());
  }
  return out;
}

// Folder iteration has no defined order, hence the sort. Names starting with a dot are listed too,
// which is how a forgotten temporary shows up in the comparisons.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The shared database over a fresh file, without the services around it.
class BackupTest : public ::testing::Test {
 protected:
  // The database gets a folder of its own, so whatever an export or a restore leaves beside it can
  // be told from the archives that tests put in the parent folder.
  void SetUp() override {
    dir = make_temp_dir("backup");
    db_path = dir / "data" / "vellano.db";
    fs::create_directories(db_path.parent_path());
    db = std::make_shared<db::DbMutex>(db::Database(db_path.string()));
  }
  // The clock override outlives the test object; without the reset, a time fixed by one test would
  // carry over into the next.
  void TearDown() override { support::clock::testing::reset(); }

  fs::path dir;
  fs::path db_path;
  // Copies of this pointer refer to one lock and one connection, so a restore has to change what
  // is inside the shared object. Dropping the last copy closes the database.
  db::SharedDb db;
};

TEST_F(BackupTest, ArchiveHoldsTheDatabaseAndTheManifestStoredWithTheFirstDosDate) {
  add_wedding(*db, "w1");
  add_wedding(*db, "w2");
  // 1748770212 is 2025-06-01 09:30:12 UTC: 20240 whole days after the epoch plus 34212 seconds.
  // The manifest's created_at below must show exactly this.
  support::clock::testing::set(std::chrono::system_clock::from_time_t(1748770212));
  // Neither "new" nor "folders" exists yet, so the export has to create the parents of its
  // destination.
  const fs::path dest = dir / "new" / "folders" / "yedek.zip";
  BackupExportResult r = export_backup(*db, dest.string());
  EXPECT_EQ(r.path, dest.string());
  EXPECT_EQ(r.size_bytes, fs::file_size(dest));
  EXPECT_EQ(mode_of(dest), 0600u);
  EXPECT_EQ(to_json(r).dump(), "{\"path\":\"" + dest.string() + "\",\"size_bytes\":" + std::to_string(r.size_bytes) + "}");

  std::string listing;
  ASSERT_EQ(run_command("TZ=UTC zipinfo " + q(dest), &listing), 0);
  // The groups are permissions, host system, size, storage method, date, time and name, as in
  // "-rw-r--r-- 2.0 unx 4096 b- stor 80-Jan-01 00:00 vellano.db". The version and the text/binary
  // flag are matched but not captured.
  const std::regex line_re(R"((\S+)\s+\S+\s+(\S+)\s+(\d+)\s+\S+\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+))");
  std::vector<std::smatch> lines;
  std::vector<std::string> names;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    // Entry lines begin with the permission string's dash, which skips the listing's heading and
    // totals. A line that starts so but does not fit the pattern adds no name, and the comparison
    // of names afterwards then fails.
    if (line.size() > 10 && line[0] == '-' && std::regex_match(line, m, line_re)) {
      EXPECT_EQ(m[1].str(), "-rw-r--r--") << line;
      EXPECT_EQ(m[2].str(), "unx") << line;
      EXPECT_EQ(m[4].str(), "stor") << line;
      // 1980-01-01 is the earliest date a DOS timestamp can hold. The clock is set to 2025 here,
      // so this also shows that entry times do not follow it.
      EXPECT_EQ(m[5].str(), "80-Jan-01") << line;
      EXPECT_EQ(m[6].str(), "00:00") << line;
      names.push_back(m[7].str());
    }
  }
  // Order counts in this comparison: the database comes first, the manifest second.
  EXPECT_EQ(names, (std::vector<std::string>{"vellano.db", "manifest.json"})) << listing;
  EXPECT_NE(listing.find("number of entries: 2"), std::string::npos) << listing;
  std::string comment;
  // The -z option prints the archive's comment if it has one, so the absence of that phrase means
  // the archive carries none.
  run_command("zipinfo -z " + q(dest) + " 2>&1", &comment);
  EXPECT_EQ(comment.find("zipfile comment"), std::string::npos) << comment;

  std::string manifest;
  ASSERT_EQ(run_command("unzip -p " + q(dest) + " manifest.json", &manifest), 0);
  EXPECT_EQ(manifest,
            "{\n  \"version\": 1,\n  \"app_version\": \"0.1.16\",\n  \"created_at\": \"2025-06-01T09:30:12+00:00\",\n"
            "  \"platform\": \"linux\"\n}");

  const fs::path extracted = dir / "out.db";
  // The entry is unpacked alone, with no log file next to it. Both rows must therefore already be
  // in the main database file inside the archive, even if the live database still had them in its
  // write-ahead log.
  ASSERT_EQ(run_command("unzip -p " + q(dest) + " vellano.db > " + q(extracted)), 0);
  std::string count;
  ASSERT_EQ(run_command("sqlite3 " + q(extracted) + " 'SELECT group_concat(id) FROM weddings'", &count), 0);
  EXPECT_EQ(count, "w1,w2\n");
  EXPECT_EQ(quick_check(extracted), "ok");

  // Writing over an existing archive replaces it.
  add_wedding(*db, "w3");
  export_backup(*db, dest.string());
  ASSERT_EQ(run_command("unzip -p " + q(dest) + " vellano.db > " + q(extracted)), 0);
  ASSERT_EQ(run_command("sqlite3 " + q(extracted) + " 'SELECT count(*) FROM weddings'", &count), 0);
  EXPECT_EQ(count, "3\n");
  // Nothing is left beside the archive or the database.
  EXPECT_EQ(folder_names(dest.parent_path()), std::vector<std::string>{"yedek.zip"});
  // Searching backwards from position 0 can match only at the start, so this is a prefix test:
  // vellano.db-wal passes, while a name such as .vellano-export-a1b2c3 fails.
  for (const auto& name : folder_names(db_path.parent_path())) EXPECT_EQ(name.rfind("vellano.db", 0), 0u) << name;
}

TEST_F(BackupTest, FailingExportLeavesAnOlderDestinationByteIdentical) {
  // Enough rows for a database of several pages.
  {
    auto g = db->lock();
    g->exec("CREATE TABLE filler (b BLOB)");
    g->exec("INSERT INTO filler VALUES (randomblob(200000))");
  }
  const fs::path dest = dir / "old.zip";
  write_file(dest, "önceki yedek");
  // Asks SQLite for the size instead of the file system, because recent pages may still be in the
  // log and the main file may be shorter. The lambda also gives the lock back before the export
  // begins.
  const std::int64_t db_bytes = [&] {
    auto g = db->lock();
    return g->query_row("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()",
                        [](db::Statement& s) { return s.int64(0); });
  }();

  // Files may grow to the database's size, not beyond: the archive cannot be finished.
  struct sigaction ignore {};
  // By default SIGXFSZ ends the process when a write passes the file size limit. With the signal
  // ignored the write fails with an error instead, which the export can report.
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_action {};
  sigaction(SIGXFSZ, &ignore, &old_action);
  rlimit old_limit{};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit limit = old_limit;
  // Room for a plain copy of the database, but not for the archive: the database is stored
  // uncompressed, and a ZIP local header alone takes 30 bytes before the name, more than the 16
  // allowed here. Only the soft limit is lowered, so it can be raised again afterwards.
  limit.rlim_cur = static_cast<rlim_t>(db_bytes + 16);
  setrlimit(RLIMIT_FSIZE, &limit);
  std::string error;
  // The exception is kept as text so that control reaches the two restoring calls below before any
  // check runs. The limit and the signal setting belong to the whole process and would otherwise
  // affect later tests.
  try {
    export_backup(*db, dest.string());
  } catch (const std::exception& e) {
    error = e.what();
  }
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &old_action, nullptr);

  EXPECT_FALSE(error.empty()) << "the export did not fail";
  EXPECT_EQ(read_file(dest), "önceki yedek");
  // Besides the unchanged content, this shows that the broken export removed its temporary from
  // the destination's folder.
  EXPECT_EQ(folder_names(dir), (std::vector<std::string>{"data", "old.zip"}));
}

TEST_F(BackupTest, ExportWhileAnotherThreadWritesGivesAWholeDatabase) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Each pass takes and releases the lock, which gives the export its turns in between. The
    // 500-character venue makes the file grow over many pages while exports run, so a copy mixing
    // two states would show up in quick_check.
    for (int i = 0; !stop; ++i) {
      auto g = db->lock();
      db::Transaction tx(g.conn());
      g->execute("INSERT INTO weddings (id, date, venue, email_primary, phone_primary) VALUES (?1, '2025-06-01', ?2, 'a@b.c', '555')",
                 "w" + std::to_string(i), std::string(500, 'x'));
      tx.commit();
    }
  });
  for (int round = 0; round < 5; ++round) {
    const fs::path dest = dir / ("yedek-" + std::to_string(round) + ".zip");
    export_backup(*db, dest.string());
    const fs::path extracted = dir / ("out-" + std::to_string(round) + ".db");
    ASSERT_EQ(run_command("unzip -p " + q(dest) + " vellano.db > " + q(extracted)), 0);
    EXPECT_EQ(quick_check(extracted), "ok");
  }
  stop = true;
  writer.join();
}

TEST_F(BackupTest, DestinationThatIsTheDatabaseIsRefused) {
  add_wedding(*db, "w1");
  {
    // Make sure the log and its index exist.
    auto g = db->lock();
    ASSERT_TRUE(fs::exists(db_path.string() + "-wal"));
    ASSERT_TRUE(fs::exists(db_path.string() + "-shm"));
  }
  // The symbolic link resolves to the database's path, but the hard link is a separate path to the
  // same file, so it can be recognised only by the file's identity and not by its name.
  const fs::path link = dir / "link.zip";
  fs::create_symlink(db_path, link);
  const fs::path hard = dir / "hard.zip";
  fs::create_hard_link(db_path, hard);
  const std::string db_bytes = read_file(db_path);
  // The last two spellings lead to the database and its log through "." and "..", so comparing the
  // given text with the known paths would miss them. The log and its index are refused as well,
  // since writing over either would damage the open database.
  for (const std::string& dest :
       {db_path.string(), db_path.string() + "-wal", db_path.string() + "-shm", link.string(), hard.string(),
        (db_path.parent_path() / "." / "vellano.db").string(),
        (db_path.parent_path() / ".." / "data" / "vellano.db-wal").string()}) {
    try {
      export_backup(*db, dest);
      FAIL() << dest;
    } catch (const support::Error& e) {
      EXPECT_STREQ(e.what(), "Yedek veritabanının üzerine yazılamaz") << dest;
    }
  }
  // The refusal must come before any write: the bytes are the same as before the seven attempts,
  // and the open connection still reads its row.
  EXPECT_EQ(read_file(db_path), db_bytes);
  EXPECT_EQ(wedding_ids(*db), std::vector<std::string>{"w1"});
}

TEST_F(BackupTest, MissingDatabaseFileIsReported) {
  // The open connection can go on using a file whose name has been removed, so the export has to
  // look at the path itself to notice the loss.
  fs::remove(db_path);
  try {
    export_backup(*db, (dir / "x.zip").string());
    FAIL();
  } catch (const support::Error& e) {
    EXPECT_EQ(std::string(e.what()), "Veritabanı bulunamadı: " + db_path.string());
  }
  EXPECT_FALSE(fs::exists(dir / "x.zip"));
}

TEST_F(BackupTest, RestorePutsTheBackupUnderEveryHolderAndKeepsASafetyCopy) {
  add_wedding(*db, "a1");
  add_wedding(*db, "a2");
  const fs::path archive = dir / "yedek.zip";
  export_backup(*db, archive.string());
  // Later rows stay in the write-ahead log of the current file.
  add_wedding(*db, "b1");
  add_wedding(*db, "b2");
  // Makes sure the log holds data before the restore. The safety copy must then include what is in
  // the log; a bare copy of the main file could lack the later rows.
  ASSERT_GT(fs::file_size(db_path.string() + "-wal"), 0u);

  // Another holder of the same shared database (a background copy of the state).
  db::SharedDb other = db;
  support::clock::testing::set(std::chrono::system_clock::from_time_t(1748770212));
  BackupRestoreResult r = restore_backup(*db, archive.string());
  EXPECT_TRUE(r.needs_restart);
  EXPECT_EQ(to_json(r).dump(),
            "{\"needs_restart\":true,\"message\":\"Yedek geri yüklendi. Değişikliklerin uygulanması için uygulamayı "
            "yeniden başlatın.\"}");

  // Reading through the second holder shows that the restore replaced the connection inside the
  // shared object. A row written through one holder must then be visible through the other.
  EXPECT_EQ(wedding_ids(*other), (std::vector<std::string>{"a1", "a2"}));
  add_wedding(*other, "c1");
  EXPECT_EQ(wedding_ids(*db), (std::vector<std::string>{"a1", "a2", "c1"}));
  {
    // A new connection opened by path rules out that both holders are still working on the old,
    // unlinked file.
    db::Database fresh(db_path.string());
    EXPECT_EQ(wedding_ids(fresh.conn()), (std::vector<std::string>{"a1", "a2", "c1"}));
  }

  const auto copies = safety_copies(db_path);
  ASSERT_EQ(copies.size(), 1u);
  // The stamp is the fixed clock in UTC, year to second: 2025-06-01 09:30:12 becomes
  // 20250601093012.
  EXPECT_EQ(copies[0].string(), db_path.string() + ".pre-restore-20250601093012.bak");
  EXPECT_EQ(mode_of(copies[0]), 0600u);
  {
    db::Connection c(copies[0].string(), SQLITE_OPEN_READONLY);
    // All four ids, including b1 and b2 that were added after the export: the safety copy is the
    // state just before the restore.
    EXPECT_EQ(wedding_ids(c), (std::vector<std::string>{"a1", "a2", "b1", "b2"}));
  }
  EXPECT_EQ(mode_of(db_path), 0600u);
  EXPECT_FALSE(fs::exists(db_path.parent_path() / "restore_tmp"));
  for (const auto& name : folder_names(db_path.parent_path())) EXPECT_EQ(name.rfind("vellano.db", 0), 0u) << name;
}

TEST_F(BackupTest, RestoreFailuresLeaveTheDatabaseAsItWas) {
  add_wedding(*db, "live");
  const fs::path work = dir / "cases";
  const fs::path good_db = work / "good" / "vellano.db";
  make_db_file(good_db, {"backup"});
  const fs::path manifest = manifest_file(work, kGoodManifest);

  const fs::path not_sqlite = work / "noise.db";
  // Two blocks of one letter, so the file has a plausible length but no SQLite header.
  write_file(not_sqlite, std::string(8192, 'z'));
  const fs::path no_weddings = work / "other" / "vellano.db";
  fs::create_directories(no_weddings.parent_path());
  ASSERT_EQ(run_command("sqlite3 " + q(no_weddings) + " 'CREATE TABLE t (x); INSERT INTO t VALUES (1);'"), 0);
  // A database whose pages are damaged past its header: it opens, but quick_check fails.
  const fs::path damaged = work / "damaged" / "vellano.db";
  make_db_file(damaged, {});
  // Journal mode DELETE keeps all pages in the main file, so the damage done below is what a
  // reader sees. 300 rows of 100 random bytes are 30000 bytes, more than seven pages of 4096,
  // which leaves the offsets used below well inside the file.
  ASSERT_EQ(run_command("sqlite3 " + q(damaged) +
                        " 'PRAGMA journal_mode=DELETE; CREATE TABLE big (b); WITH RECURSIVE n(i) AS (SELECT 1 UNION "
                        "ALL SELECT i+1 FROM n WHERE i < 300) INSERT INTO big SELECT randomblob(100) FROM n;' >/dev/null"),
            0);
  {
    std::string bytes = read_file(damaged);
    ASSERT_GT(bytes.size(), 4096u * 6);
    // Counting pages of 4096 bytes from 1, this overwrites most of page 5, and the next loop
    // replaces the first 12 bytes of page 2, where its b-tree header sits. Page 1 with the
    // database header is left alone, so the file still opens.
    for (size_t i = 4096 * 4 + 100; i < 4096 * 5; ++i) bytes[i] = static_cast<char>(0xA5);
    for (size_t i = 4096 * 1; i < 4096 * 1 + 12; ++i) bytes[i] = static_cast<char>(0x0D);
    write_file(damaged, bytes);
  }
  // Checks the fixture itself: if the damage went unnoticed by SQLite, the case built on it would
  // prove nothing.
  ASSERT_NE(quick_check(damaged), "ok");

  // One way for a restore to fail. The archive is built by `make` inside the loop, just before it
  // is used, and the message is compared in full, so a case that fails for a different reason than
  // intended is caught.
  struct Case {
    std::string label;
    std::function<fs::path()> make;
    std::string error;  // empty: the archive reader's text
  };
  std::vector<Case> cases = {
      {"missing source", [&] { return work / "yok.zip"; }, "Yedek dosyası bulunamadı"},
      {"not a ZIP",
       [&] {
         write_file(work / "text.zip", "bu bir zip değil\n");
         return work / "text.zip";
       },
       "Geçersiz yedek arşivi"},
      {"no manifest",
       [&] {
         make_zip(work / "a.zip", {{"vellano.db", good_db}});
         return work / "a.zip";
       },
       "Yedek manifest.json içermiyor"},
      {"version 2",
       [&] {
         make_zip(work / "b.zip", {{"vellano.db", good_db},
                                   {"manifest.json", manifest_file(work, R"({"version": 2, "app_version": "9.0.0", "created_at": "x", "platform": "linux"})")}});
         return work / "b.zip";
       },
       "Bu yedek daha yeni bir sürümle oluşturulmuş"},
      {"no platform",
       [&] {
         make_zip(work / "c.zip", {{"vellano.db", good_db},
                                   {"manifest.json", manifest_file(work, R"({"version": 1, "app_version": "0.1.16", "created_at": "x"})")}});
         return work / "c.zip";
       },
       "missing field `platform`"},
      {"repeated key",
       [&] {
         // Many JSON readers quietly keep one of two equal keys. Both values here are valid, so
         // the repetition alone has to cause the refusal.
         make_zip(work / "d.zip",
                  {{"vellano.db", good_db},
                   {"manifest.json", manifest_file(work, R"({"version": 1, "version": 1, "app_version": "0.1.16", "created_at": "x", "platform": "linux"})")}});
         return work / "d.zip";
       },
       "duplicate field `version`"},
      {"wrong shape",
       [&] {
         make_zip(work / "d2.zip", {{"vellano.db", good_db}, {"manifest.json", manifest_file(work, "\"1\"")}});
         return work / "d2.zip";
       },
       "invalid type: string \"1\", expected struct BackupManifest"},
      {"manifest over 1 MiB",
       [&] {
         // Well-formed JSON with every required field; the padding of 1048576 characters plus the
         // other fields takes it past 1 MiB. Extra keys are accepted in the test after this one,
         // so size is the sole reason for refusing it.
         const std::string big = R"({"version": 1, "app_version": "0.1.16", "created_at": "x", "platform": "linux", "pad": ")" +
                                 std::string(1 << 20, 'p') + "\"}";
         make_zip(work / "e.zip", {{"vellano.db", good_db}, {"manifest.json", manifest_file(work, big)}});
         return work / "e.zip";
       },
       "Geçersiz yedek arşivi"},
      {"no database entry",
       [&] {
         make_zip(work / "f.zip", {{"notes.txt", manifest}, {"manifest.json", manifest}});
         return work / "f.zip";
       },
       "Yedek veritabanı dosyası bulunamadı"},
      {"flipped byte",
       [&] {
         make_zip(work / "g.zip", {{"vellano.db", good_db}, {"manifest.json", manifest}});
         std::string bytes = read_file(work / "g.zip");
         // Inside the stored database bytes, past the local header.
         bytes[200] = static_cast<char>(bytes[200] ^ 0x01);
         write_file(work / "g.zip", bytes);
         return work / "g.zip";
       },
       ""},
      {"entry failing quick_check",
       [&] {
         make_zip(work / "h.zip", {{"vellano.db", damaged}, {"manifest.json", manifest}});
         return work / "h.zip";
       },
       "Yedek veritabanı bozuk veya uyumsuz"},
      {"not SQLite",
       [&] {
         make_zip(work / "i.zip", {{"vellano.db", not_sqlite}, {"manifest.json", manifest}});
         return work / "i.zip";
       },
       "Yedek veritabanı bozuk veya uyumsuz"},
      {"no weddings table",
       [&] {
         make_zip(work / "j.zip", {{"vellano.db", no_weddings}, {"manifest.json", manifest}});
         return work / "j.zip";
       },
       "Yedek veritabanı bozuk veya uyumsuz"},
  };
  const std::string before = read_file(db_path);
  // All cases run against the same live database, one after another, so each must leave it fit for
  // the next. If a restore wrongly succeeds, `error` stays empty and both branches below fail.
  for (const Case& c : cases) {
    const fs::path src = c.make();
    std::string error;
    try {
      restore_backup(*db, src.string());
    } catch (const support::Error& e) {
      error = e.what();
    }
    if (c.error.empty()) {
      EXPECT_FALSE(error.empty()) << c.label;
      // The archive reader's own text about the checksum.
      EXPECT_NE(error.find("CRC"), std::string::npos) << c.label << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.label;
    }
    EXPECT_EQ(wedding_ids(*db), std::vector<std::string>{"live"}) << c.label;
    EXPECT_TRUE(safety_copies(db_path).empty()) << c.label;
    EXPECT_FALSE(fs::exists(db_path.parent_path() / "restore_tmp")) << c.label;
  }
  // Compares the main file byte for byte after all the cases, which would also show changes that
  // the list of ids cannot.
  EXPECT_EQ(read_file(db_path), before);
}

TEST_F(BackupTest, RestoreAcceptsOtherManifestFormsAndNames) {
  const fs::path work = dir / "ok";
  const fs::path first_db = work / "first" / "vellano.db";
  const fs::path second_db = work / "second" / "vellano.db";
  make_db_file(first_db, {"first"});
  make_db_file(second_db, {"second"});
  // An archive that must be accepted, with the id that tells which of the two source databases was
  // restored.
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, fs::path>> entries;
    std::string expected_id;
  };
  const std::vector<Case> cases = {
      {"array form",
       {{"vellano.db", first_db}, {"manifest.json", manifest_file(work, R"([1, "0.1.16", "2025-06-01T09:30:12+00:00", "linux"])")}},
       "first"},
      {"extra keys",
       {{"manifest.json", manifest_file(work, R"({"platform": "macos", "extra": [1, 2], "created_at": "x", "app_version": "0.1.9", "version": 1})")},
        {"vellano.db", first_db}},
       "first"},
      {"earlier file name", {{"ostre-vane.db", second_db}, {"manifest.json", manifest_file(work, kGoodManifest)}}, "second"},
      {"two database entries, the later wins",
       {{"vellano.db", first_db}, {"data/old-vellano.db", second_db}, {"manifest.json", manifest_file(work, kGoodManifest)}},
       "second"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path zip = work / ("ok-" + std::to_string(n) + ".zip");
    // A distinct second for each safety copy.
    support::clock::testing::set(std::chrono::system_clock::from_time_t(1748770212 + n++));
    make_zip(zip, c.entries);
    EXPECT_NO_THROW(restore_backup(*db, zip.string())) << c.label;
    EXPECT_EQ(wedding_ids(*db), std::vector<std::string>{c.expected_id}) << c.label;
    EXPECT_TRUE(fs::exists(db_path)) << c.label;
    // The entry's name selects the data but not where it goes: the result is at the live path, and
    // no file appears under the archived name.
    EXPECT_FALSE(fs::exists(db_path.parent_path() / "ostre-vane.db")) << c.label;
  }
  EXPECT_EQ(safety_copies(db_path).size(), cases.size());
}

TEST_F(BackupTest, FailedReopenLeavesTheDatabaseClosedForEveryUse) {
  // One guard is held for the whole test, so the connection is asked for through the very guard
  // whose reopen failed.
  auto g = db->lock();
  // The callback runs before the file is opened again, and the folder it puts at the path makes
  // that opening fail. The log files go too, so nothing of the old database remains to be picked
  // up.
  EXPECT_THROW(g.reopen_with([](const std::string& path) {
    // What the reopen will find: a folder where the file was.
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    std::filesystem::create_directory(path);
  }),
               std::exception);
  try {
    g.conn();
    FAIL() << "a closed database answered";
  } catch (const support::Error& e) {
    EXPECT_STREQ(e.what(), db::kReopenFailedText);
  }
}

// Runs SQL text on a database file with the sqlite3 program.
void run_sql(const fs::path& file, const std::string& sql) {
  // SQL goes in through a file because it contains single quotes, which would end the shell
  // quoting of a command argument.
  const fs::path script = file.string() + ".sql";
  write_file(script, sql);
  EXPECT_EQ(run_command("sqlite3 " + q(file) + " < " + q(script) + " >/dev/null"), 0) << sql;
  fs::remove(script);
}

// A database of our schema with `sql` run on it, in an archive with a good manifest.
fs::path archive_with(const fs::path& work, const std::string& label, const std::string& sql) {
  // The label names both the folder and the archive, so labels within one test must differ. The
  // single id "yedek" tells a restored database from the live one.
  const fs::path file = work / label / "vellano.db";
  make_db_file(file, {"yedek"});
  if (!sql.empty()) run_sql(file, sql);
  const fs::path zip = work / (label + ".zip");
  make_zip(zip, {{"vellano.db", file}, {"manifest.json", manifest_file(work, kGoodManifest)}});
  return zip;
}

TEST_F(BackupTest, RestoreRefusesCodeAndObjectsOfNoRelease) {
  add_wedding(*db, "live");
  const fs::path work = dir / "foreign";
  // Each statement adds one object to an otherwise current schema. The manifest, the page check
  // and the weddings table are all in order, so what is left to refuse is the added object. The
  // trigger shows why it matters: restored, it would rewrite every wedding's address on the next
  // inserted message.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"trigger",
       "CREATE TRIGGER rewrite AFTER INSERT ON messages BEGIN UPDATE weddings SET email_primary = "
       "'x@kotu.example'; END;"},
      {"view", "CREATE VIEW v AS SELECT * FROM weddings;"},
      {"unknown table", "CREATE TABLE extra (x);"},
      {"unknown index", "CREATE INDEX idx_extra ON weddings(status);"},
      {"virtual table", "CREATE VIRTUAL TABLE ft USING fts5(x);"},
  };
  const std::string before = read_file(db_path);
  for (const auto& [label, sql] : refused) {
    const fs::path zip = archive_with(work, label, sql);
    try {
      restore_backup(*db, zip.string());
      ADD_FAILURE() << label << ": restored";
    } catch (const support::Error& e) {
      EXPECT_STREQ(e.what(), kForeignSchemaText) << label;
    }
    EXPECT_EQ(wedding_ids(*db), std::vector<std::string>{"live"}) << label;
    EXPECT_TRUE(safety_copies(db_path).empty()) << label;
    EXPECT_FALSE(fs::exists(db_path.parent_path() / "restore_tmp")) << label;
  }
  EXPECT_EQ(read_file(db_path), before);

  // SQLite's own statistics table is data, not code.
  const fs::path analysed = archive_with(work, "analysed", "ANALYZE;");
  EXPECT_NO_THROW(restore_backup(*db, analysed.string()));
  EXPECT_EQ(wedding_ids(*db), std::vector<std::string>{"yedek"});
}

TEST_F(BackupTest, RestoreRefusesAnInflatingEntryBeforeWriting) {
  add_wedding(*db, "live");
  const fs::path work = dir / "inflate";
  fs::create_directories(work);
  // 8 MiB of zeros deflate to a few KiB: far past 10 times the archive.
  const fs::path zip = work / "bomba.zip";
  ASSERT_EQ(run_command("/usr/bin/python3 -c 'import sys,zipfile\n"
                        "z=zipfile.ZipFile(sys.argv[1],\"w\",zipfile.ZIP_DEFLATED)\n"
                        "z.writestr(\"manifest.json\",sys.argv[2])\n"
                        "z.writestr(\"vellano.db\",bytes(8<<20))\n"
                        "z.close()' " + q(zip) + " '" + std::string(kGoodManifest) + "'"),
            0);
  // Confirms the premise: even ten times 200 KiB is 2000 KiB, far less than the 8192 KiB the entry
  // unpacks to.
  ASSERT_LT(fs::file_size(zip), 200u * 1024);
  try {
    restore_backup(*db, zip.string());
    ADD_FAILURE() << "restored";
  } catch (const support::Error& e) {
    EXPECT_STREQ(e.what(), kInflatedText);
  }
  EXPECT_EQ(wedding_ids(*db), std::vector<std::string>{"live"});
  // Together with the absent safety copy, this shows that the refusal came before extraction had
  // left anything on disk and before the live database was set aside.
  EXPECT_FALSE(fs::exists(db_path.parent_path() / "restore_tmp"));
  EXPECT_TRUE(safety_copies(db_path).empty());
}

TEST_F(BackupTest, BackupOfThePreviousSchemaIsBroughtUpToDate) {
  // The schema of the release before the hall, the download columns, the packaging, the
  // code events and the relay jobs.
  const fs::path work = dir / "previous";
  const fs::path old_db = work / "vellano.db";
  fs::create_directories(work);
  // Written out by hand so that it stays fixed when the current schema changes. Journal mode
  // DELETE keeps the data in one file, which is then packed alone.
  const std::string schema =
      "PRAGMA journal_mode=DELETE;"
      "CREATE TABLE weddings (id TEXT PRIMARY KEY, date TEXT NOT NULL, time TEXT, venue TEXT NOT NULL, bride_name "
      "TEXT, groom_name TEXT, email_primary TEXT NOT NULL, phone_primary TEXT NOT NULL, email_secondary TEXT, "
      "phone_secondary TEXT, status TEXT DEFAULT 'pending', created_at TEXT, updated_at TEXT);"
      "CREATE TABLE wedding_folders (id TEXT PRIMARY KEY, wedding_id TEXT NOT NULL REFERENCES weddings(id) ON DELETE "
      "CASCADE, path TEXT NOT NULL, label TEXT, last_scan TEXT, accessible INTEGER DEFAULT 1);"
      "CREATE TABLE file_index (id TEXT PRIMARY KEY, wedding_id TEXT NOT NULL REFERENCES weddings(id) ON DELETE "
      "CASCADE, full_path TEXT NOT NULL UNIQUE, filename TEXT, extension TEXT, size_bytes INTEGER, file_type TEXT, "
      "indexed_at TEXT);"
      "CREATE TABLE deliveries (id TEXT PRIMARY KEY, wedding_id TEXT NOT NULL REFERENCES weddings(id), session_id "
      "TEXT, channel TEXT, file_count INTEGER, zip_size INTEGER, zip_path TEXT, link_url TEXT, status TEXT DEFAULT "
      "'queued', error_msg TEXT, created_at TEXT, completed_at TEXT);"
      "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "CREATE INDEX idx_weddings_date ON weddings(date);"
      "INSERT INTO weddings (id, date, venue, email_primary, phone_primary) VALUES ('eski', '2024-05-01', 'Bahçe', "
      "'a@b.c', '555');";
  run_sql(old_db, schema);
  const fs::path zip = work / "eski.zip";
  make_zip(zip, {{"vellano.db", old_db}, {"manifest.json", manifest_file(work, kGoodManifest)}});

  restore_backup(*db, zip.string());
  EXPECT_EQ(wedding_ids(*db), std::vector<std::string>{"eski"});
  auto g = db->lock();
  // A result of 1 proves two things: the `hall` column was added, and the old row came through the
  // upgrade.
  EXPECT_EQ(g->execute("UPDATE weddings SET hall = 'Salon A' WHERE id = 'eski'"), 1);
  for (const char* sql : {"SELECT count(*) FROM pragma_table_info('deliveries') WHERE name = 'packaging'",
                          "SELECT count(*) FROM sqlite_master WHERE name IN ('otp_events')",
                          "SELECT count(*) FROM sqlite_master WHERE name IN ('relay_jobs')"}) {
    EXPECT_EQ(g->query_row(sql, [](db::Statement& st) { return st.int64(0); }), 1) << sql;
  }
}

TEST_F(BackupTest, RestoredPathsAreNeverTrusted) {
  const fs::path work = dir / "paths";
  const fs::path other_db = work / "vellano.db";
  make_db_file(other_db, {"j1"});
  // The delivery cache belongs to the live database's folder, not to the folder where the backup
  // was made; the restored paths are judged against it.
  const std::string cache = (db_path.parent_path() / "deliveries").string();
  {
    // The inner scope closes this database before its file is packed, so the inserted rows are in
    // the main file.
    db::Database other(other_db.string());
    auto& c = other.conn();
    c.execute("INSERT INTO wedding_folders (id, wedding_id, path) VALUES ('f1', 'j1', '/arsiv/dugun')");
    // The wedding's folder is /arsiv/dugun. "in" and "deep" lie inside it; "prefix" shares its
    // leading characters but is a sibling folder, "up" leaves through "..", and "relative" is not
    // absolute. A plain text prefix test would let "prefix" and "up" through.
    for (const auto& [id, path] : std::vector<std::pair<std::string, std::string>>{
             {"in", "/arsiv/dugun/a.jpg"},
             {"deep", "/arsiv/dugun/alt/b.jpg"},
             {"prefix", "/arsiv/dugunler/c.jpg"},
             {"up", "/arsiv/dugun/../gizli/d.jpg"},
             {"relative", "arsiv/dugun/e.jpg"}}) {
      c.execute("INSERT INTO file_index (id, wedding_id, full_path) VALUES (?1, 'j1', ?2)", id, path);
    }
    // The packaging decides which root applies: zip and lazy_zip paths must lie in the delivery
    // cache, direct ones in the wedding's own folder. "d-escape" begins with the cache path yet
    // leaves it through "..".
    for (const auto& [id, path, packaging] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"d-cache", cache + "/d-cache.zip", "zip"},
             {"d-secrets", (db_path.parent_path() / "secrets.json").string(), "zip"},
             {"d-escape", cache + "/../secrets.json", "lazy_zip"},
             {"d-direct", "/arsiv/dugun/film.mp4", "direct"},
             {"d-direct-out", "/etc/passwd", "direct"}}) {
      c.execute(
          "INSERT INTO deliveries (id, wedding_id, zip_path, packaging, status) VALUES (?1, 'j1', ?2, ?3, 'sent')", id,
          path, packaging);
    }
    c.execute("INSERT INTO settings (key, value) VALUES ('profile_image_path', '/home/baska/profile-avatar.png')");
  }
  const fs::path zip = work / "paths.zip";
  make_zip(zip, {{"vellano.db", other_db}, {"manifest.json", manifest_file(work, kGoodManifest)}});
  restore_backup(*db, zip.string());

  auto g = db->lock();
  std::vector<std::string> files;
  {
    auto st = g->prepare("SELECT id FROM file_index ORDER BY id");
    while (st.step()) files.push_back(st.text(0));
  }
  // Index rows with a path outside the folder are removed altogether, while for deliveries the
  // path is what gets cleared.
  EXPECT_EQ(files, (std::vector<std::string>{"deep", "in"}));
  std::map<std::string, std::optional<std::string>> zips;
  {
    auto st = g->prepare("SELECT id, zip_path FROM deliveries");
    while (st.step()) zips[st.text(0)] = st.opt_text(1);
  }
  EXPECT_EQ(zips["d-cache"], cache + "/d-cache.zip");
  EXPECT_EQ(zips["d-secrets"], std::nullopt);
  EXPECT_EQ(zips["d-escape"], std::nullopt);
  EXPECT_EQ(zips["d-direct"], "/arsiv/dugun/film.mp4");
  EXPECT_EQ(zips["d-direct-out"], std::nullopt);
  // The setting is emptied, not deleted: the query still finds its row.
  EXPECT_EQ(g->query_row("SELECT value FROM settings WHERE key = 'profile_image_path'",
                         [](db::Statement& s) { return s.text(0); }),
            "");
}

TEST_F(BackupTest, RestoreWaitsForNoOtherProcessAndKeepsTheLogFiles) {
  add_wedding(*db, "a1");
  const fs::path archive = dir / "yedek.zip";
  export_backup(*db, archive.string());
  add_wedding(*db, "b1");

  // Another program with the database open (it has read from it and stays).
  const fs::path ready = dir / "ready";
  // The program runs in the background and the shell prints its process id. Its output goes to
  // /dev/null so that it does not hold open the pipe from which the id is read. The ready file is
  // made after the query has finished, so once it exists the database is really in use.
  const std::string holder =
      "/usr/bin/python3 -c 'import sqlite3,sys,time,os\n"
      "c=sqlite3.connect(sys.argv[1])\n"
      "c.execute(\"SELECT count(*) FROM weddings\").fetchall()\n"
      "open(sys.argv[2],\"w\").close()\n"
      "time.sleep(60)' " + q(db_path) + " " + q(ready) + " >/dev/null 2>&1 & echo $!";
  std::string pid_text;
  ASSERT_EQ(run_command(holder, &pid_text), 0);
  const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
  while (!fs::exists(ready)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  try {
    restore_backup(*db, archive.string());
    ADD_FAILURE() << "restored under another process";
  } catch (const support::Error& e) {
    EXPECT_STREQ(e.what(), kHeldElsewhereText);
  }
  // b1 was added after the export, so seeing it shows that the refused restore changed nothing.
  EXPECT_EQ(wedding_ids(*db), (std::vector<std::string>{"a1", "b1"}));
  EXPECT_TRUE(fs::exists(db_path.string() + "-wal")) << "the other program's log is left alone";
  EXPECT_TRUE(fs::exists(db_path.string() + "-shm"));
  ::kill(pid, SIGKILL);
  while (::kill(pid, 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // This process's own connections do not count.
  db::Connection own(db_path.string(), SQLITE_OPEN_READONLY);
  // SQLite opens the file lazily, so a query is needed before this connection truly has the
  // database open.
  EXPECT_EQ(own.query_row("SELECT count(*) FROM weddings", [](db::Statement& s) { return s.int64(0); }), 2);
  EXPECT_NO_THROW(restore_backup(*db, archive.string()));
  EXPECT_EQ(wedding_ids(*db), std::vector<std::string>{"a1"});
}

TEST_F(BackupTest, RestoreWithTheLookupConnectionOpenKeepsTheRestoredData) {
  add_wedding(*db, "a1");
  const fs::path archive = dir / "yedek.zip";
  export_backup(*db, archive.string());
  add_wedding(*db, "b1");
  // The download look-up's read-only connection, open across the restore.
  auto lookup = std::make_unique<db::Connection>(db_path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  // This read makes the connection open the old file, giving the restore a live reader within the
  // same process.
  EXPECT_EQ(lookup->query_row("SELECT count(*) FROM weddings", [](db::Statement& s) { return s.int64(0); }), 2);

  restore_backup(*db, archive.string());
  add_wedding(*db, "c1");
  // Closed after c1 is written, on purpose: closing a connection can touch the log files, and the
  // checks below would show if that cost the restored database a row.
  lookup.reset();
  EXPECT_EQ(wedding_ids(*db), (std::vector<std::string>{"a1", "c1"}));
  db::Connection after(db_path.string(), SQLITE_OPEN_READONLY);
  EXPECT_EQ(wedding_ids(after), (std::vector<std::string>{"a1", "c1"}));
  // Drops the last holder and so closes the shared database. What the next opening finds is what
  // reached the disk.
  db = nullptr;
  db::Database reopened(db_path.string());
  EXPECT_EQ(wedding_ids(reopened.conn()), (std::vector<std::string>{"a1", "c1"}));
}

TEST_F(BackupTest, TwoRestoresInOneSecondBothWork) {
  add_wedding(*db, "a1");
  const fs::path archive = dir / "yedek.zip";
  export_backup(*db, archive.string());
  // The clock stays put for the rest of the test, so both restores derive the same stamp and
  // compete for one file name.
  support::clock::testing::set(std::chrono::system_clock::from_time_t(1748770212));
  restore_backup(*db, archive.string());
  add_wedding(*db, "x");
  restore_backup(*db, archive.string());
  const auto copies = safety_copies(db_path);
  // The count is 1 because the helper's pattern does not match a numbered name; the second copy is
  // looked up by its full name below.
  EXPECT_EQ(copies.size(), 1u) << "the first keeps the plain name";
  EXPECT_TRUE(fs::exists(db_path.string() + ".pre-restore-20250601093012-2.bak"));
  db::Connection second(db_path.string() + ".pre-restore-20250601093012-2.bak", SQLITE_OPEN_READONLY);
  // The second copy is the state between the restores: a1 from the first one plus the x added
  // after it.
  EXPECT_EQ(wedding_ids(second), (std::vector<std::string>{"a1", "x"}));
}

TEST_F(BackupTest, ExportKilledWhileWritingLeavesNothingAfterTheNextStart) {
  add_wedding(*db, "a1");
  const fs::path dest_dir = dir / "Belgeler";
  fs::create_directories(dest_dir);
  const fs::path dest = dest_dir / "yedek.zip";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Killed once the archive's temporary exists and the database is being copied in.
    support::zip::testing::set_after_size_hook([](const std::string&) { ::_exit(0); });
    // An SQLite connection must not be carried across a fork, so the child opens its own instead
    // of using the fixture's.
    auto own = std::make_shared<db::DbMutex>(db::Database(db_path.string()));
    try {
      export_backup(*own, dest.string());
    } catch (...) {
    }
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The child ends with 3 if the export finished or threw without reaching the hook, which would
  // make the rest of the test meaningless.
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the kill point was reached";
  ASSERT_EQ(folder_names(dest_dir).size(), 1u) << "the temporary beside the destination";
  EXPECT_EQ(folder_names(dest_dir)[0].rfind(".yedek.zip.tmp-", 0), 0u) << folder_names(dest_dir)[0];

  // Only the data folder is passed in, yet the temporary lies in another folder. It can be found
  // because its path was noted in the data folder beforehand.
  remove_leftovers(db_path.parent_path());
  EXPECT_TRUE(folder_names(dest_dir).empty());
  for (const auto& name : folder_names(db_path.parent_path())) EXPECT_EQ(name.rfind("vellano.db", 0), 0u) << name;
}

TEST_F(BackupTest, LeftoversOfAKillAreGoneAfterTheNextStart) {
  const fs::path data = db_path.parent_path();
  const fs::path dest_dir = dir / "Belgeler";
  fs::create_directories(dest_dir);
  // An export killed while it wrote: its snapshot, its temporary beside the destination
  // (noted before it was made), and a restore cut off in its middle.
  write_file(data / ".vellano-export-a1b2c3", "kopya");
  write_file(data / ".vellano-pre-restore-d4e5f6", "kopya");
  write_file(data / "restore_tmp" / "vellano.db", "ayiklanan");
  write_file(data / ".secrets.json.tmp-0011", "{\"smtp_password\": \"x\"}");
  const fs::path dest_tmp = dest_dir / ".yedek.zip.tmp-9f9f";
  {
    // The note is withdrawn when this object goes out of scope, as after a normal export. The copy
    // made inside the scope is what remains for the clean-up to follow.
    platform::pending_temps::Note note(data, dest_tmp.string());
    write_file(dest_tmp, "yarım");
    // The note's copy stands for the one a kill leaves behind.
    for (const auto& e : fs::directory_iterator(data / platform::pending_temps::kFolder)) {
      fs::copy_file(e.path(), e.path().string() + "-kalan");
    }
  }
  // A note that names no temporary of ours never removes anything.
  write_file(data / platform::pending_temps::kFolder / "sahte", (dest_dir / "yedek.zip").string() + "\n");
  write_file(dest_dir / "yedek.zip", "kullanicinin dosyasi");
  write_file(data / "vellano.db.pre-restore-20250101000000.bak", "geri donus");

  remove_leftovers(data);
  // The exact list proves both halves: the notes folder, restore_tmp and the dotted temporaries
  // are gone, while the safety copy stays. The -shm and -wal files are there because the fixture
  // still has the database open.
  EXPECT_EQ(folder_names(data), (std::vector<std::string>{"vellano.db", "vellano.db-shm", "vellano.db-wal",
                                                          "vellano.db.pre-restore-20250101000000.bak"}));
  EXPECT_EQ(folder_names(dest_dir), std::vector<std::string>{"yedek.zip"});
}

// The two commands through the bridge, with the state start-up builds.
class BackupCommandTest : public vellano::testing::AppFixture {};

TEST_F(BackupCommandTest, ExportAndRestoreAnswerTheirRecords) {
  add_wedding(*db, "k1");
  const fs::path dest = make_temp_dir("cmd") / "yedek.zip";
  auto exported = ok("export_backup_cmd", {{"destPath", dest.string()}});
  EXPECT_EQ(exported["path"], dest.string());
  EXPECT_EQ(exported["size_bytes"], fs::file_size(dest));
  // Added after the export, so its absence further down shows that the restore command really
  // replaced the data.
  add_wedding(*db, "k2");
  auto restored = ok("restore_backup_cmd", {{"srcPath", dest.string()}});
  EXPECT_EQ(restored["needs_restart"], true);
  EXPECT_EQ(restored["message"], kRestoredMessage);
  // Reads through the application state, the holder that other commands use, without a restart
  // having taken place.
  EXPECT_EQ(wedding_ids(*state().db), std::vector<std::string>{"k1"});
  auto missing = call("restore_backup_cmd", {{"srcPath", (dest.parent_path() / "yok.zip").string()}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "Yedek dosyası bulunamadı");
  // An empty argument object has to be refused by the bridge with a message that names both the
  // argument and the command.
  auto no_arg = call("export_backup_cmd", nlohmann::json::object());
  EXPECT_FALSE(no_arg.ok);
  EXPECT_EQ(no_arg.error, "invalid args `destPath` for command `export_backup_cmd`: missing required key destPath");
}

}  // namespace
}  // namespace vellano::backup
