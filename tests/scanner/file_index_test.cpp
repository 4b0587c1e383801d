// ctest-labels: media
#include "scanner/file_index.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "commands/media.h"
#include "scanner/indexed_files.h"
#include "scanner/records.h"
#include "scanner/scan.h"
#include "support/temp_home.h"
#include "wedding/placeholders.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace {

namespace fs = std::filesystem;
namespace repo = vellano::wedding::repository;
using vellano::scanner::FileIndexEntry;
using vellano::testing::make_temp_dir;
using vellano::testing::write_file;

// Runs the file index against a fresh database in a temporary directory. Many tests insert rows by
// hand with paths that do not exist, so they exercise the listing rules without a scan; the scan
// and restore tests create real files.
class FileIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("index");
    db_ = std::make_shared<vellano::db::DbMutex>(vellano::db::Database((dir_ / "v.db").string()));
  }

  // Gives the job its folders through add_folder, one record per path. With an empty list the job
  // has no folder at all, which several tests need. The defaults hold a usable e-mail address, so
  // a job counts as missing its contact only when a test asks for that.
  std::string make_job(std::vector<std::string> folders, const std::string& email = "a@b.com",
                       const std::string& date = "2024-06-12") {
    vellano::wedding::CreateWeddingInput in;
    in.date = date;
    in.venue = "Hilton";
    in.email_primary = email;
    in.phone_primary = "+905321234567";
    auto g = db_->lock();
    auto id = repo::create_wedding(g.conn(), in).id;
    for (const auto& f : folders) repo::add_folder(g.conn(), id, f, "Ana klasör");
    return id;
  }

  // Writes the row directly, without looking at the disk. Extension and type are fixed to jpg and
  // photo even for a path such as x.mp4; the file name is the last part of the path, and the
  // listing order is checked against it.
  void insert(const std::string& id, const std::string& job, const std::string& path) {
    auto g = db_->lock();
    g->execute("INSERT INTO file_index (id, wedding_id, full_path, filename, extension, size_bytes, "
               "file_type, indexed_at) VALUES (?1, ?2, ?3, ?4, 'jpg', 1, 'photo', '2024-01-01T00:00:00+00:00')",
               id, job, path, fs::path(path).filename().string());
  }

  // Keeps the order the command returns, so comparisons check sorting as well as content.
  std::vector<std::string> listed(const std::string& job) {
    std::vector<std::string> out;
    for (const auto& e : vellano::commands::scanner::get_file_index(*db_, job)) out.push_back(e.full_path);
    return out;
  }

  std::string status(const std::string& job) {
    auto g = db_->lock();
    return repo::get_wedding(g.conn(), job).status;
  }

  // Counts stored rows without the listing's filters, which lets a test tell a hidden row from a
  // deleted one.
  std::int64_t rows_of(const std::string& job) {
    auto g = db_->lock();
    return g->query_row("SELECT COUNT(*) FROM file_index WHERE wedding_id = ?1",
                        [](const auto& st) { return st.int64(0); }, job);
  }

  // An empty string means the restore succeeded; otherwise it is the message of the exception,
  // which the tests compare word for word.
  std::string restore_error(const FileIndexEntry& e) {
    try {
      vellano::commands::scanner::restore_file_index_entry(*db_, e);
    } catch (const std::exception& ex) {
      return ex.what();
    }
    return "";
  }

  fs::path dir_;
  vellano::db::SharedDb db_;
};

TEST_F(FileIndex, ListingRules) {
  // The four jobs differ in how their folders relate to this one: the same path, a folder inside
  // it, a path that is one letter shorter, and its parent.
  const std::string own = "/Volumes/A/2024_06_01 Ali";
  auto a = make_job({own});
  auto nested = make_job({own + "/Video"});
  auto prefix = make_job({"/Volumes/A/2024_06_01 Al"});
  auto outer = make_job({"/Volumes/A"});
  insert("1", a, own + "/y.jpg");
  insert("2", a, own + "/Video/x.mp4");
  insert("3", a, own + "/B.jpg");
  insert("4", a, own + "/a.jpg");
  // This row belongs to the job but lies outside its folders, so the listing leaves it out.
  insert("5", a, "/Volumes/B/elsewhere.jpg");
  insert("6", a, own + "/Video Extra/z.jpg");
  // Rows sorted by file name in byte order; the nested job's file is hidden; a folder that
  // only shares a name prefix hides nothing, nor does a folder that contains this job's.
  EXPECT_EQ(listed(a), (std::vector<std::string>{own + "/B.jpg", own + "/a.jpg", own + "/y.jpg",
                                                  own + "/Video Extra/z.jpg"}));
  // Two of the six rows are missing from the listing, x.mp4 and elsewhere.jpg, but both are still
  // stored: listing filters and does not delete.
  EXPECT_EQ(rows_of(a), 6);
  (void)prefix;
  (void)outer;
  (void)nested;

  // A job without folders lists its rows except those inside another job's folder.
  auto bare = make_job({});
  // No job has a folder on this path, so the row stays visible. The next one lies in the first
  // job's folder and is hidden, although it is recorded for this job.
  insert("7", bare, "/Volumes/C/free.jpg");
  insert("8", bare, own + "/taken.jpg");
  EXPECT_EQ(listed(bare), std::vector<std::string>{"/Volumes/C/free.jpg"});
  // An unknown job gives an empty list, not an error.
  EXPECT_TRUE(listed("no-such-job").empty());
}

TEST_F(FileIndex, ListingUsesCanonicalPaths) {
  auto real = dir_ / "real";
  fs::create_directories(real);
  write_file(real / "p.jpg", "p");
  fs::create_directory_symlink(real, dir_ / "via-link");
  // The job's folder is recorded as the link, while the scanned row is expected under the real
  // directory. Comparing the two as plain text would find no match and list nothing.
  auto job = make_job({(dir_ / "via-link").string()});
  vellano::scanner::scan_wedding(*db_, job);
  EXPECT_EQ(listed(job), std::vector<std::string>{(real / "p.jpg").string()});
}

TEST_F(FileIndex, ListingOfARowWhoseFileIsGoneGoesByItsFolder) {
  auto real = dir_ / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, dir_ / "via-link");
  auto job = make_job({(dir_ / "via-link").string()});
  // Stored under the link: the folder's canonical form places it inside the job.
  insert("r1", job, (dir_ / "via-link" / "gone.jpg").string());
  // Neither this file nor its directory exists, and the path is outside the job's folder, so it
  // must not appear. The row above is returned exactly as stored, through the link.
  insert("r2", job, (dir_ / "elsewhere" / "x.jpg").string());
  EXPECT_EQ(listed(job), std::vector<std::string>{(dir_ / "via-link" / "gone.jpg").string()});
}

TEST_F(FileIndex, DatabaseErrorsAreNotAnEmptyListOrNotFound) {
  auto job = make_job({"/Volumes/A/j"});
  insert("r1", job, "/Volumes/A/j/1.jpg");
  auto error_of = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  };
  {
    // A row that exists but cannot be read is a database error, not a missing row.
    auto g = db_->lock();
    // The row stays findable by its id, but its name can no longer be read as text. That separates
    // a failed read from a lookup that finds nothing.
    g->execute("UPDATE file_index SET filename = NULL WHERE id = 'r1'");
    const std::string e = error_of([&] { vellano::scanner::delete_file_index_entry(g.conn(), "r1"); });
    // Two checks are needed: the first rules out a silent success, the second rules out reporting
    // the failed read as a missing record.
    EXPECT_NE(e, "no error");
    EXPECT_NE(e, "Dosya kaydı bulunamadı");
    EXPECT_EQ(error_of([&] { vellano::scanner::delete_file_index_entry(g.conn(), "nope"); }),
              "Dosya kaydı bulunamadı");
  }
  {
    auto g = db_->lock();
    // With foreign keys on, SQLite deletes a table's rows before dropping it and applies the key
    // rules to them. Turning them off limits the damage to the missing table.
    g->exec("PRAGMA foreign_keys = OFF; DROP TABLE wedding_folders;");
    const std::string e = error_of([&] { vellano::scanner::folder_paths_for_wedding(g.conn(), job, true); });
    // The message must name the missing table, which shows that the database's own error reached
    // the caller.
    EXPECT_NE(e.find("wedding_folders"), std::string::npos) << e;
  }
  // Runs after the block has released its guard, because this call takes the database mutex
  // itself. An empty list here would look like a job without files.
  EXPECT_NE(error_of([&] { vellano::scanner::get_files_for_wedding(*db_, job); }), "no error");
}

TEST_F(FileIndex, MissingContactList) {
  // All three jobs share a valid phone number, so the e-mail decides: the placeholder address and
  // one without an @ count as missing.
  auto placeholder = make_job({}, std::string(vellano::wedding::placeholders::kEmail), "2024-05-01");
  auto no_at = make_job({}, "yok", "2024-07-01");
  make_job({}, "real@example.com", "2024-08-01");
  auto list = vellano::commands::contact::list_weddings_missing_contact(*db_);
  ASSERT_EQ(list.size(), 2u);
  // The July job comes ahead of the May job, although it was created after it.
  EXPECT_EQ(list[0].id, no_at);
  EXPECT_EQ(list[1].id, placeholder);
}

TEST_F(FileIndex, DeleteRows) {
  auto job = make_job({"/Volumes/A/j"});
  insert("r1", job, "/Volumes/A/j/1.jpg");
  insert("r2", job, "/Volumes/A/j/2.jpg");
  {
    auto g = db_->lock();
    // Set by hand so that a change of status by either kind of delete would show.
    repo::update_wedding_status(g.conn(), job, "ready");
    auto deleted = vellano::scanner::delete_file_index_entry(g.conn(), "r1");
    EXPECT_EQ(deleted.full_path, "/Volumes/A/j/1.jpg");
    EXPECT_EQ(deleted.wedding_id, job);
  }
  // The scanner's delete works on a connection and returns the removed row, but leaves the job's
  // status alone. The command called next takes the mutex itself, removes the last row and moves
  // the status from ready to indexed.
  EXPECT_EQ(status(job), "ready");
  vellano::commands::scanner::delete_file_index_entry(*db_, "r2");
  EXPECT_EQ(status(job), "indexed");
  EXPECT_EQ(rows_of(job), 0);
  try {
    vellano::commands::scanner::delete_file_index_entry(*db_, "r2");
    // FAIL returns from the test and does not throw, so the handler below sees just the command's
    // own error.
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Dosya kaydı bulunamadı");
  }
}

TEST_F(FileIndex, RestoreReadsTheDiskAndKeepsTheId) {
  auto folder = dir_ / "2024_06_01 Ali";
  fs::create_directories(folder);
  write_file(folder / "IMG_1.JPG", "12345");
  auto job = make_job({folder.string()});

  // Apart from the id, job and path, what this entry claims is false. The restored row must show
  // what the disk says: IMG_1.JPG, a photo of 5 bytes with the extension in lower case.
  FileIndexEntry claimed;
  claimed.id = "caller-id";
  claimed.wedding_id = job;
  claimed.full_path = (folder / "IMG_1.JPG").string();
  claimed.filename = "other.mp4";
  claimed.extension = "mp4";
  claimed.size_bytes = 999;
  claimed.file_type = "video";
  claimed.indexed_at = "1999-01-01T00:00:00+00:00";
  EXPECT_EQ(restore_error(claimed), "");
  auto rows = vellano::commands::scanner::get_file_index(*db_, job);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "caller-id");
  EXPECT_EQ(rows[0].filename, "IMG_1.JPG");
  EXPECT_EQ(rows[0].extension, "jpg");
  EXPECT_EQ(rows[0].file_type, "photo");
  EXPECT_EQ(rows[0].size_bytes, 5);
  // Compared as text, which works because both are timestamps that begin with the year.
  EXPECT_GT(rows[0].indexed_at, claimed.indexed_at);
  EXPECT_EQ(status(job), "ready");

  // A row the scan re-created for the same path keeps its own id.
  {
    auto g = db_->lock();
    vellano::scanner::delete_file_index_entry(g.conn(), "caller-id");
  }
  vellano::scanner::scan_wedding(*db_, job);
  auto scanned_id = vellano::commands::scanner::get_file_index(*db_, job).at(0).id;
  // Growing the file from 5 to 7 bytes after the scan shows that the restore refreshes the
  // existing row, even though it keeps that row's id and ignores the caller's.
  write_file(folder / "IMG_1.JPG", "1234567");
  claimed.id = "another-caller-id";
  EXPECT_EQ(restore_error(claimed), "");
  rows = vellano::commands::scanner::get_file_index(*db_, job);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, scanned_id);
  EXPECT_EQ(rows[0].size_bytes, 7);
}

TEST_F(FileIndex, RestoreRefusals) {
  auto folder = dir_ / "2024_06_01 Ali";
  auto nested = folder / "Video";
  auto sibling = folder / "Video Extra";
  fs::create_directories(nested);
  fs::create_directories(sibling);
  fs::create_directories(dir_ / "elsewhere");
  for (auto p : {folder / "ok.jpg", folder / "notes.txt", folder / ".hidden.jpg", folder / "Contact.JSON",
                 nested / "n.jpg", sibling / "s.jpg", dir_ / "elsewhere" / "e.jpg"}) {
    write_file(p, "x");
  }
  // The target is an indexable file in the same folder, so the link is refused for being a link
  // and not for where it leads.
  fs::create_symlink(folder / "ok.jpg", folder / "link.jpg");
  auto job = make_job({folder.string()});
  // Claims the nested folder for a second job, which takes n.jpg away from the first although its
  // path lies under both folders.
  make_job({nested.string()});
  auto bare = make_job({});
  {
    auto g = db_->lock();
    // Occupies an id with a different path, so that restoring ok.jpg under the same id collides.
    g->execute("INSERT INTO file_index (id, wedding_id, full_path, filename, extension, size_bytes, "
               "file_type, indexed_at) VALUES ('taken', ?1, '/somewhere/else.jpg', 'else.jpg', 'jpg', 1, "
               "'photo', 'x')",
               job);
  }

  // Fills in the id, job and path alone; the remaining fields are read from the disk on a restore.
  auto entry = [&](const std::string& id, const std::string& wedding, const fs::path& p) {
    FileIndexEntry e;
    e.id = id;
    e.wedding_id = wedding;
    e.full_path = p.string();
    return e;
  };
  // The text says that the file is not in this job's folders; the one below says that this file
  // type is not indexed in this workspace.
  const std::string outside = "Dosya bu işin klasörlerinde değil";
  const std::string not_indexed = "Bu dosya türü bu çalışma alanında dizine alınmıyor";
  struct Case {
    std::string label;
    FileIndexEntry e;
    std::string error;
  };
  // The cases share one database and run in order. Each refusal has to leave it unchanged, since
  // the row count afterwards allows for one added row, from the last case. There "Video Extra"
  // begins with the other job's "Video" but is a separate folder, so the restore succeeds.
  // Contact.JSON shows that the contact file is recognised whatever its letter case.
  const std::vector<Case> cases = {
      {"missing file", entry("i1", job, folder / "gone.jpg"), "Dosya diskte bulunamadı"},
      {"a link", entry("i2", job, folder / "link.jpg"), "Yalnızca normal dosyalar geri yüklenebilir"},
      {"a directory", entry("i3", job, sibling), "Yalnızca normal dosyalar geri yüklenebilir"},
      {"outside the job's folders", entry("i4", job, dir_ / "elsewhere" / "e.jpg"), outside},
      {"inside another job's nested folder", entry("i5", job, nested / "n.jpg"), outside},
      {"a job without folders", entry("i6", bare, folder / "ok.jpg"), outside},
      {"a class the preset does not index", entry("i7", job, folder / "notes.txt"), not_indexed},
      {"a hidden name", entry("i8", job, folder / ".hidden.jpg"), not_indexed},
      {"a contact file", entry("i9", job, folder / "Contact.JSON"), not_indexed},
      {"an unknown job", entry("i10", "no-such-job", folder / "ok.jpg"), "Dosyanın ait olduğu iş bulunamadı"},
      {"an id of another row", entry("taken", job, folder / "ok.jpg"), "Bu kimlik başka bir dosya kaydına ait"},
      {"no id", entry("", job, folder / "ok.jpg"), "Dosya kaydı eksik: kimlik, iş ve dosya yolu gerekli"},
      {"a prefix sibling belongs to the job", entry("i11", job, sibling / "s.jpg"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(restore_error(c.e), c.error) << c.label;
  EXPECT_EQ(rows_of(job), 2);  // "taken" and the sibling's file
  EXPECT_EQ(rows_of(bare), 0);

  // Under "generic" every file is indexed, so the text file is accepted.
  {
    auto g = db_->lock();
    // Stored after the table has run, so the cases above were judged without this setting.
    g->execute("INSERT INTO settings (key, value) VALUES ('workspace_preset', 'generic')");
  }
  // The same file was refused as i7 above; the preset is what changed.
  EXPECT_EQ(restore_error(entry("i12", job, folder / "notes.txt")), "");
}

}  // namespace
