// ctest-labels: jobs
#include "wedding/repository.h"

#include <gtest/gtest.h>

#include <regex>

#include "db/database.h"
#include "support/temp_home.h"
#include "wedding/records.h"

namespace repo = vellano::wedding::repository;
using vellano::db::Connection;
using vellano::db::Database;
using vellano::wedding::CreateWeddingInput;
using vellano::wedding::Wedding;

namespace {

class RepositoryTest : public ::testing::Test {
 protected:
  RepositoryTest() : dir_(vellano::testing::make_temp_dir("repo")), db_((dir_ / "v.db").string()) {}

  Connection& conn() { return db_.conn(); }

  // Sets only a date, a venue, one e-mail and one phone, so optional fields stay unset and the
  // status is the one the repository gives. The phone is in national spelling and is stored as
  // +905321234567.
  Wedding make(const std::string& date, const std::string& venue = "Çırağan Sarayı") {
    CreateWeddingInput in;
    in.date = date;
    in.venue = venue;
    in.email_primary = "cift@example.com";
    in.phone_primary = "0532 123 45 67";
    return repo::create_wedding(conn(), in);
  }

  // The row id is the job id followed by the name, so two jobs can both have an "a.jpg". The path
  // is invented and nothing is written to disk. The extension is 'x' for every file, so photo and
  // video counts can come only from the type passed in.
  void add_file(const std::string& wedding_id, const std::string& name, const std::string& type,
                std::int64_t size) {
    conn().execute(
        "INSERT INTO file_index (id, wedding_id, full_path, filename, extension, size_bytes, "
        "file_type, indexed_at) VALUES (?1, ?2, ?3, ?4, 'x', ?5, ?6, '2025-01-01T00:00:00+00:00')",
        wedding_id + name, wedding_id, "/media/" + wedding_id + "/" + name, name, size, type);
  }

  // One conversation with two messages, one delivery and one activity row for the job.
  void add_dependents(const std::string& wedding_id) {
    // The session goes in first because the messages and the delivery carry its id. dependents()
    // builds the same "s-" id again in SQL to find the messages, which have no job id of their
    // own.
    const std::string s = "s-" + wedding_id;
    conn().execute(
        "INSERT INTO message_sessions (id, channel, sender_id, wedding_id) VALUES (?1, 'email', 'a@b.c', ?2)",
        s, wedding_id);
    conn().execute("INSERT INTO messages (id, session_id, direction, content) VALUES (?1, ?2, 'inbound', 'merhaba')",
                   "m1-" + wedding_id, s);
    conn().execute("INSERT INTO messages (id, session_id, direction, content) VALUES (?1, ?2, 'outbound', 'kod')",
                   "m2-" + wedding_id, s);
    conn().execute("INSERT INTO deliveries (id, wedding_id, session_id, channel) VALUES (?1, ?2, ?3, 'email')",
                   "d-" + wedding_id, wedding_id, s);
    // The text repeats the job's id, so the delete test can recognise the entry after its link to
    // the job is gone.
    conn().execute(
        "INSERT INTO activity_log (id, wedding_id, event_type, message, created_at) "
        "VALUES (?1, ?2, 'delivery_sent', ?3, '2025-01-01T00:00:00+00:00')",
        "a-" + wedding_id, wedding_id, "Teslimat gönderildi " + wedding_id);
  }

  // Binds one value to ?1 and reads the first column. The SQL has to yield a row; COUNT(*) does so
  // even when nothing matches, which gives 0.
  std::int64_t count(const std::string& sql, const std::string& param) {
    return conn().query_row(sql, [](const vellano::db::Statement& st) { return st.int64(0); }, param);
  }

  // Counts without a filter, so a job left behind by a failed create is noticed although the test
  // never received its id.
  std::int64_t jobs() {
    return conn().query_row("SELECT COUNT(*) FROM weddings",
                            [](const vellano::db::Statement& st) { return st.int64(0); });
  }

  // Rows of every table that hangs on the job.
  std::vector<std::int64_t> dependents(const std::string& id) {
    // The order is fixed, as tests compare the whole vector: job, folders, files, sessions,
    // messages, deliveries. A job with one folder, one file and add_dependents() gives {1, 1, 1,
    // 1, 2, 1}. Activity rows are left out because they outlive the job.
    return {
        count("SELECT COUNT(*) FROM weddings WHERE id = ?1", id),
        count("SELECT COUNT(*) FROM wedding_folders WHERE wedding_id = ?1", id),
        count("SELECT COUNT(*) FROM file_index WHERE wedding_id = ?1", id),
        count("SELECT COUNT(*) FROM message_sessions WHERE wedding_id = ?1", id),
        count("SELECT COUNT(*) FROM messages WHERE session_id = 's-' || ?1", id),
        count("SELECT COUNT(*) FROM deliveries WHERE wedding_id = ?1", id),
    };
  }

  // Has to stay declared before db_. Members are initialised in declaration order, and the
  // database path is built from this folder.
  std::filesystem::path dir_;
  Database db_;
};

struct PhoneCase {
  const char* input;
  const char* expected;
};

TEST(NormalizePhone, Table) {
  // Ten digits get +90 in front even when the first is 0: "0321234567" becomes "+900321234567".
  // With eleven digits the leading 0 gives way to +90. A "+" with another country code keeps its
  // digits, and a leading "00" is not read as a "+". Text without ASCII digits comes back with
  // only the white space around it removed.
  const PhoneCase cases[] = {
      {"0532 123 45 67", "+905321234567"},
      {"(0532) 123-45-67", "+905321234567"},
      {"90 532 123 45 67", "+905321234567"},
      {"+90 (532) 123-45-67", "+905321234567"},
      {"  +90 532 1234567  ", "+905321234567"},
      {"5321234567", "+905321234567"},
      {"0321234567", "+900321234567"},
      {"00491701234567", "+00491701234567"},
      {"+44 20 7946 0958", "+442079460958"},
      {"+49 30 123456", "+4930123456"},
      {"+1 555 123 4567", "+15551234567"},
      {" +7 ", "+7"},
      {"7", "+7"},
      {"+900000000000", "+900000000000"},
      {"  yok \t", "yok"},
      {"\u00a0telefon yok\u3000", "telefon yok"},
      {"\u0665\u0663\u0662", "\u0665\u0663\u0662"},
      {"+", "+"},
      {"", ""},
      // Invisible direction and isolate marks before the "+" do not hide it.
      {"\u200e+49 30 123456", "+4930123456"},
      {"\u200f+44 20 7946 0958\u200f", "+442079460958"},
      {"\u202a+49 30 123456\u202c", "+4930123456"},
      {"\u202b\u202d\u202e+1 555 123 4567", "+15551234567"},
      {"\u2066+49 30 123456\u2069", "+4930123456"},
      {"\u2067\u2068 +49 30 123456", "+4930123456"},
      {"\u200e0532 123 45 67", "+905321234567"},
      // A "+" before the national 0 is a typing slip: the number stays Turkish.
      {"+0532 123 45 67", "+905321234567"},
      {"\u200e+0532 123 45 67", "+905321234567"},
      {"+0 532 123 45 67", "+905321234567"},
      {"+05321234567", "+905321234567"},
  };
  for (const auto& c : cases) {
    // The input is printed because all rows fail at this same place.
    EXPECT_EQ(repo::normalize_phone(c.input), c.expected) << "input: \"" << c.input << "\"";
  }
}

TEST_F(RepositoryTest, AggregatesCountOnlyTheJobsOwnFiles) {
  auto empty = make("2025-06-01");
  auto full = make("2025-06-02");
  add_file(full.id, "a.jpg", "photo", 10);
  add_file(full.id, "b.jpg", "photo", 20);
  add_file(full.id, "c.mp4", "video", 30);
  add_file(full.id, "d.pdf", "document", 40);

  // SUM over no rows is NULL in SQL, so a job without files shows whether the totals are turned
  // into 0.
  auto e = repo::get_wedding(conn(), empty.id);
  EXPECT_EQ(e.file_count, 0);
  EXPECT_EQ(e.photo_count, 0);
  EXPECT_EQ(e.video_count, 0);
  EXPECT_EQ(e.total_size_bytes, 0);

  auto f = repo::get_wedding(conn(), full.id);
  // The document counts as a file and adds to the size, but is neither photo nor video: 2 + 1 + 1
  // = 4 files and 10 + 20 + 30 + 40 = 100 bytes.
  EXPECT_EQ(f.file_count, 4);
  EXPECT_EQ(f.photo_count, 2);
  EXPECT_EQ(f.video_count, 1);
  EXPECT_EQ(f.total_size_bytes, 100);

  for (const auto& w : repo::list_weddings(conn(), std::nullopt)) {
    EXPECT_EQ(w.file_count, w.id == full.id ? 4 : 0);
    EXPECT_EQ(w.total_size_bytes, w.id == full.id ? 100 : 0);
  }
}

TEST_F(RepositoryTest, GetUnknownIdIsNoRows) {
  try {
    repo::get_wedding(conn(), "nope");
    // Without this the test would pass when nothing is thrown, since the checks sit in the catch
    // block.
    FAIL() << "expected an error";
  } catch (const vellano::db::NoRowsError& e) {
    EXPECT_STREQ(e.what(), vellano::db::kNoRowsText);
  }
}

TEST_F(RepositoryTest, RowThatDoesNotConvertFailsTheRead) {
  // Plain SQL gets past the repository: the table accepts the NULL status, but the row cannot be
  // read as a record.
  conn().execute(
      "INSERT INTO weddings (id, date, venue, email_primary, phone_primary, status) "
      "VALUES ('bad', '2025-01-01', 'Salon', 'a@b.c', '+905321234567', NULL)");
  EXPECT_THROW(repo::get_wedding(conn(), "bad"), vellano::db::SqliteError);
  // One unreadable row fails the whole list; it is not skipped.
  EXPECT_THROW(repo::list_weddings(conn(), std::nullopt), vellano::db::SqliteError);
}

TEST_F(RepositoryTest, ListIsLatestDateFirstAndFiltersByStatus) {
  // Created in the order middle, newest, oldest, so neither insertion order nor its reverse can
  // pass for latest date first.
  auto mid = make("2024-05-01");
  auto newest = make("2025-06-01");
  auto oldest = make("2023-01-01");
  repo::update_wedding_status(conn(), newest.id, "ready");
  repo::update_wedding_status(conn(), oldest.id, "ready");

  auto all = repo::list_weddings(conn(), std::nullopt);
  // ASSERT stops the test here, because the indexing below would run past the end of a shorter
  // list.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, newest.id);
  EXPECT_EQ(all[1].id, mid.id);
  EXPECT_EQ(all[2].id, oldest.id);

  auto ready = repo::list_weddings(conn(), std::string("ready"));
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[0].id, newest.id);
  EXPECT_EQ(ready[1].id, oldest.id);

  EXPECT_TRUE(repo::list_weddings(conn(), std::string("indexed")).empty());
  // The filter is a bound value, not SQL text.
  EXPECT_TRUE(repo::list_weddings(conn(), std::string("x' OR '1'='1")).empty());
}

// Each listed record holds exactly what get_wedding reads for its job, every field: a job
// with every optional value set, listed between jobs with none of them (so that no value of
// one record shows up in its neighbour), and the figures of indexed files.
TEST_F(RepositoryTest, ListedRecordsHoldEveryFieldOfTheirJob) {
  auto before = make("2025-08-01", "Hilton");
  CreateWeddingInput in;
  in.date = "2025-07-12";
  in.time = "20:00";
  in.venue = "Feriye Lokantası";
  in.hall = "Bahçe";
  in.bride_name = "Zeynep";
  in.groom_name = "Emre";
  in.email_primary = "zeynep.emre@example.com";
  in.phone_primary = "0533 765 43 21";
  in.email_secondary = "emre@example.com";
  in.phone_secondary = "0544 111 22 33";
  auto full = repo::create_wedding(conn(), in);
  add_file(full.id, "DSC_0001.jpg", "photo", 700);
  add_file(full.id, "klip.mp4", "video", 9000);
  repo::update_wedding_status(conn(), full.id, "ready");
  auto after = make("2025-06-01", "Divan");

  const auto listed = repo::list_weddings(conn(), std::nullopt);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, before.id);
  EXPECT_EQ(listed[1].id, full.id);
  EXPECT_EQ(listed[2].id, after.id);
  for (const auto& w : listed) {
    // Comparing the JSON text covers the fields in one step and shows the two ways of reading
    // agree.
    EXPECT_EQ(to_json(w), to_json(repo::get_wedding(conn(), w.id)))
        << w.id;
  }
  // Both reads could be wrong in the same way, so some values are also checked against literals:
  // the size is 700 + 9000 = 9700, and the second phone is in its stored form.
  EXPECT_EQ(listed[1].hall, "Bahçe");
  EXPECT_EQ(listed[1].phone_secondary, "+905441112233");
  EXPECT_EQ(listed[1].file_count, 2);
  EXPECT_EQ(listed[1].video_count, 1);
  EXPECT_EQ(listed[1].total_size_bytes, 9700);
  EXPECT_EQ(listed[0].hall, std::nullopt);
  EXPECT_EQ(listed[2].bride_name, std::nullopt);
  EXPECT_EQ(listed[2].file_count, 0);

  const auto ready = repo::list_weddings(conn(), std::string("ready"));
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(to_json(ready[0]), to_json(listed[1]));
}

TEST_F(RepositoryTest, CreateStoresTheInputAsGiven) {
  CreateWeddingInput in;
  in.date = "2025-09-14";
  in.time = "19:00";
  // An empty venue is accepted and stays an empty string.
  in.venue = "";
  in.hall = "Kristal Salon";
  in.bride_name = "Ayşe";
  // Spaces and capitals must survive: only phone numbers are rewritten on create.
  in.email_primary = "  AYSE@example.com ";
  in.phone_primary = "0 (532) 123 45 67";
  in.phone_secondary = "532-765-4321";
  auto w = repo::create_wedding(conn(), in);

  // The form of a random (version 4) UUID in lower case: the third group starts with 4, the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(w.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(w.status, "pending");
  EXPECT_EQ(w.created_at, w.updated_at);
  EXPECT_FALSE(w.created_at.empty());
  EXPECT_EQ(w.date, "2025-09-14");
  EXPECT_EQ(w.time, "19:00");
  EXPECT_EQ(w.venue, "");
  EXPECT_EQ(w.hall, "Kristal Salon");
  EXPECT_EQ(w.bride_name, "Ayşe");
  EXPECT_EQ(w.groom_name, std::nullopt);
  EXPECT_EQ(w.email_primary, "  AYSE@example.com ");
  EXPECT_EQ(w.phone_primary, "+905321234567");
  EXPECT_EQ(w.email_secondary, std::nullopt);
  EXPECT_EQ(w.phone_secondary, "+905327654321");
  EXPECT_TRUE(repo::get_folders(conn(), w.id).empty());
}

TEST_F(RepositoryTest, CreateWithFolderPath) {
  auto existing = dir_ / "Ayse_Mehmet";
  std::filesystem::create_directory(existing);

  CreateWeddingInput missing;
  missing.date = "2025-09-14";
  missing.venue = "Salon";
  missing.email_primary = "a@b.c";
  missing.phone_primary = "5321234567";
  // This folder does not exist on disk. The job and its folder row are stored all the same, with
  // the folder marked as not accessible.
  missing.folder_path = (dir_ / "yok").string();
  auto a = repo::create_wedding(conn(), missing);
  auto fa = repo::get_folders(conn(), a.id);
  ASSERT_EQ(fa.size(), 1u);
  // The label a folder gets when the input gives none.
  EXPECT_EQ(fa[0].label, "Ana klasör");
  EXPECT_EQ(fa[0].path, (dir_ / "yok").string());
  EXPECT_FALSE(fa[0].accessible);
  EXPECT_EQ(fa[0].last_scan, std::nullopt);
  EXPECT_EQ(fa[0].wedding_id, a.id);

  CreateWeddingInput there = missing;
  there.folder_path = existing.string();
  // An empty label counts as given, so the default does not replace it.
  there.folder_label = "";
  auto b = repo::create_wedding(conn(), there);
  auto fb = repo::get_folders(conn(), b.id);
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0].label, "");
  EXPECT_TRUE(fb[0].accessible);
}

TEST_F(RepositoryTest, CreateIsAllOrNothing) {
  // RAISE(ABORT) undoes only the failing statement and leaves an open transaction open, so
  // create_wedding has to roll back the job row itself.
  conn().exec(
      "CREATE TRIGGER refuse_folder BEFORE INSERT ON wedding_folders "
      "BEGIN SELECT RAISE(ABORT, 'klasör reddedildi'); END");
  CreateWeddingInput in;
  in.date = "2025-09-14";
  in.venue = "Salon";
  in.email_primary = "a@b.c";
  in.phone_primary = "5321234567";
  in.folder_path = "/tmp";
  try {
    repo::create_wedding(conn(), in);
    FAIL() << "expected an error";
  } catch (const vellano::db::SqliteError& e) {
    EXPECT_STREQ(e.what(), "klasör reddedildi");
  }
  EXPECT_EQ(jobs(), 0);
  // A transaction left open here would take in later writes on this connection without committing
  // them.
  EXPECT_EQ(conn().transaction_depth(), 0);

  // Without a folder the trigger is never reached and the job is stored.
  in.folder_path.reset();
  auto w = repo::create_wedding(conn(), in);
  EXPECT_EQ(repo::get_wedding(conn(), w.id).id, w.id);
}

TEST_F(RepositoryTest, CreateNestsInsideACallersTransaction) {
  {
    // SQLite refuses a BEGIN inside a transaction, so create_wedding has to nest in the caller's.
    // Its success must not make the job permanent: the outer rollback still removes it.
    vellano::db::Transaction outer(conn());
    auto w = make("2025-01-01");
    EXPECT_EQ(repo::get_wedding(conn(), w.id).id, w.id);
    outer.rollback();
  }
  EXPECT_TRUE(repo::list_weddings(conn(), std::nullopt).empty());
}

TEST_F(RepositoryTest, UpdateReadsBack) {
  auto w = make("2025-06-01");
  add_file(w.id, "a.jpg", "photo", 5);
  Wedding edit = w;
  edit.date = "2025-07-02";
  edit.time = "20:30";
  edit.venue = "Yeni Salon";
  edit.hall = "Bahçe";
  edit.bride_name = "Ayşe";
  edit.groom_name = "Mehmet";
  edit.email_primary = "yeni@example.com";
  edit.phone_primary = "0532 111 22 33";
  edit.email_secondary = "iki@example.com";
  edit.phone_secondary = "0(533) 444-55-66";
  edit.status = "ready";
  // The creation time and the file figures are changed on purpose: the update must ignore them.
  edit.created_at = "1999-01-01T00:00:00+00:00";
  edit.file_count = 99;
  edit.total_size_bytes = 12345;
  auto got = repo::update_wedding(conn(), edit);

  EXPECT_EQ(got.date, "2025-07-02");
  EXPECT_EQ(got.time, "20:30");
  EXPECT_EQ(got.venue, "Yeni Salon");
  EXPECT_EQ(got.hall, "Bahçe");
  EXPECT_EQ(got.bride_name, "Ayşe");
  EXPECT_EQ(got.groom_name, "Mehmet");
  EXPECT_EQ(got.email_primary, "yeni@example.com");
  EXPECT_EQ(got.phone_primary, "+905321112233");
  EXPECT_EQ(got.email_secondary, "iki@example.com");
  EXPECT_EQ(got.phone_secondary, "+905334445566");
  EXPECT_EQ(got.status, "ready");
  EXPECT_EQ(got.created_at, w.created_at);
  // Not strictly greater, because both calls can fall within the same clock step.
  EXPECT_GE(got.updated_at, w.updated_at);
  // Counted from the indexed files, 1 file of 5 bytes, and not taken from the 99 and 12345 passed
  // in.
  EXPECT_EQ(got.file_count, 1);
  EXPECT_EQ(got.total_size_bytes, 5);
  // Reads again, to show that the normalised phone was stored and not just returned.
  EXPECT_EQ(repo::get_wedding(conn(), w.id).phone_primary, "+905321112233");

  // Clearing optional fields stores NULL; an absent second phone stays absent.
  Wedding cleared = got;
  cleared.time.reset();
  cleared.hall.reset();
  cleared.phone_secondary.reset();
  auto back = repo::update_wedding(conn(), cleared);
  EXPECT_EQ(back.time, std::nullopt);
  EXPECT_EQ(back.hall, std::nullopt);
  EXPECT_EQ(back.phone_secondary, std::nullopt);

  Wedding unknown = got;
  unknown.id = "nope";
  // The update reads the job back, so an unknown id is an error here, unlike in
  // update_wedding_status and delete_wedding.
  EXPECT_THROW(repo::update_wedding(conn(), unknown), vellano::db::NoRowsError);
}

TEST_F(RepositoryTest, UpdateStatus) {
  auto w = make("2025-06-01");
  repo::update_wedding_status(conn(), w.id, "indexed");
  auto got = repo::get_wedding(conn(), w.id);
  EXPECT_EQ(got.status, "indexed");
  EXPECT_GE(got.updated_at, w.updated_at);
  // An unknown id changes nothing and raises no error, so callers cannot learn from this call
  // whether the job exists.
  EXPECT_NO_THROW(repo::update_wedding_status(conn(), "nope", "ready"));
}

TEST_F(RepositoryTest, DeleteRemovesEverythingThatHangsOnTheJob) {
  auto gone = make("2025-06-01");
  auto kept = make("2025-06-02");
  // Both jobs get the same rows, so the counts of the kept one show that the delete touches one
  // job only.
  for (const auto& w : {gone, kept}) {
    repo::add_folder(conn(), w.id, "/media/" + w.id, "Ana klasör");
    add_file(w.id, "a.jpg", "photo", 10);
    add_dependents(w.id);
  }

  repo::delete_wedding(conn(), gone.id);

  EXPECT_EQ(dependents(gone.id), (std::vector<std::int64_t>{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(dependents(kept.id), (std::vector<std::int64_t>{1, 1, 1, 1, 2, 1}));
  // The activity entry stays as history with its job link set to NULL, so it is looked up by its
  // own id.
  auto [wid, msg] = conn().query_row(
      "SELECT wedding_id, message FROM activity_log WHERE id = ?1",
      [](const vellano::db::Statement& st) { return std::make_pair(st.opt_text(0), st.text(1)); },
      "a-" + gone.id);
  EXPECT_EQ(wid, std::nullopt);
  EXPECT_EQ(msg, "Teslimat gönderildi " + gone.id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log WHERE wedding_id = ?1", kept.id), 1);

  EXPECT_NO_THROW(repo::delete_wedding(conn(), "nope"));
  EXPECT_EQ(repo::list_weddings(conn(), std::nullopt).size(), 1u);
}

TEST_F(RepositoryTest, DeleteIsAllOrNothing) {
  auto w = make("2025-06-01");
  repo::add_folder(conn(), w.id, "/media/x", "Ana klasör");
  add_file(w.id, "a.jpg", "photo", 10);
  add_dependents(w.id);
  // Makes the delete fail at the deliveries. Whatever was removed before that point has to come
  // back.
  conn().exec(
      "CREATE TRIGGER keep_deliveries BEFORE DELETE ON deliveries "
      "BEGIN SELECT RAISE(ABORT, 'teslimat silinemez'); END");

  try {
    repo::delete_wedding(conn(), w.id);
    FAIL() << "expected an error";
  } catch (const vellano::db::SqliteError& e) {
    EXPECT_STREQ(e.what(), "teslimat silinemez");
  }
  EXPECT_EQ(dependents(w.id), (std::vector<std::int64_t>{1, 1, 1, 1, 2, 1}));
  // The activity entry must still point to the job, so clearing that link belongs to the same
  // transaction.
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log WHERE wedding_id = ?1", w.id), 1);
  EXPECT_EQ(conn().transaction_depth(), 0);
}

TEST_F(RepositoryTest, Folders) {
  auto a = make("2025-06-01");
  auto b = make("2025-06-02");
  auto f1 = repo::add_folder(conn(), a.id, dir_.string(), "Fotoğraflar");
  // A path that does not exist is stored and only marked as not accessible.
  auto f2 = repo::add_folder(conn(), a.id, "/yok/boyle/bir/yer", "Video");
  repo::add_folder(conn(), b.id, "/media/b", "Ana klasör");
  EXPECT_TRUE(f1.accessible);
  EXPECT_FALSE(f2.accessible);
  EXPECT_EQ(f1.label, "Fotoğraflar");
  EXPECT_NE(f1.id, f2.id);

  auto folders = repo::get_folders(conn(), a.id);
  ASSERT_EQ(folders.size(), 2u);
  for (const auto& f : folders) EXPECT_EQ(f.wedding_id, a.id);
  EXPECT_TRUE(repo::get_folders(conn(), "nope").empty());

  // A folder for a job that does not exist is refused by the foreign key.
  try {
    repo::add_folder(conn(), "nope", "/media/c", "Ana klasör");
    FAIL() << "expected an error";
  } catch (const vellano::db::SqliteError& e) {
    // The extended code tells a foreign key failure from other constraint failures. SQLite checks
    // foreign keys only on connections that switch them on, so this also covers how the database
    // is opened.
    EXPECT_EQ(e.extended_code(), SQLITE_CONSTRAINT_FOREIGNKEY);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM wedding_folders WHERE wedding_id = ?1", "nope"), 0);

  add_file(a.id, "a.jpg", "photo", 1);
  repo::remove_folder(conn(), f1.id);
  folders = repo::get_folders(conn(), a.id);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].id, f2.id);
  // Removing a folder leaves the job's indexed files in place.
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_index WHERE wedding_id = ?1", a.id), 1);
  EXPECT_NO_THROW(repo::remove_folder(conn(), "nope"));
}

}  // namespace
