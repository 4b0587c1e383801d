// ctest-labels: jobs
#include "commands/wedding.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "db/database.h"
#include "scanner/watched_roots.h"
#include "support/error.h"
#include "support/temp_home.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace cmd = vellano::commands::wedding;
namespace repo = vellano::wedding::repository;
using vellano::db::Database;
using vellano::db::DbMutex;
using vellano::wedding::CreateWeddingInput;
using vellano::wedding::Wedding;

namespace {

// The two ids stay optional so that a NULL column can be told from an empty string; a deletion is
// expected to leave wedding_id NULL and fill only resource_id.
struct AuditRow {
  std::string actor;
  std::string action;
  std::optional<std::string> wedding_id;
  std::optional<std::string> resource_id;
  std::string details;
};

// Each test builds its own temporary folder and database file, so checks that count the rows of a
// whole table see just what that test wrote.
class WeddingCommandsTest : public ::testing::Test {
 protected:
  // The database path is built from dir_, so dir_ has to be initialised first. That follows from
  // the order in which the members are declared, not from the order written here.
  WeddingCommandsTest()
      : dir_(vellano::testing::make_temp_dir("cmd")), db_(Database((dir_ / "v.db").string())) {}

  // A complete, valid job that tests alter field by field. The phone is in local form with spaces,
  // and creation is expected to store it as +905321234567.
  static CreateWeddingInput input(const std::string& venue = "Çırağan Sarayı") {
    CreateWeddingInput in;
    in.date = "2025-06-01";
    in.venue = venue;
    in.bride_name = "Ayşe";
    in.groom_name = "Mehmet";
    in.email_primary = "cift@example.com";
    in.phone_primary = "0532 123 45 67";
    return in;
  }

  // Returns the log in the order it was written, by rowid. It takes the lock itself and gives it
  // up on return, so tests call it with no guard of their own in scope.
  std::vector<AuditRow> audit_rows() {
    auto g = db_.lock();
    auto st = g->prepare("SELECT actor, action, wedding_id, resource_id, details FROM audit_log ORDER BY rowid");
    std::vector<AuditRow> out;
    while (st.step()) {
      out.push_back({st.text(0), st.text(1), st.opt_text(2), st.opt_text(3), st.text(4)});
    }
    return out;
  }

  void exec(const std::string& sql) {
    auto g = db_.lock();
    g->exec(sql);
  }

  std::int64_t count(const std::string& sql) {
    auto g = db_.lock();
    return g->query_row(sql, [](const vellano::db::Statement& st) { return st.int64(0); });
  }

  // Keep this above db_: members are initialised in declaration order and destroyed in reverse, so
  // the path exists before the database opens and outlives it.
  std::filesystem::path dir_;
  DbMutex db_;
};

TEST_F(WeddingCommandsTest, CreateAndUpdateAreAudited) {
  auto w = cmd::create_wedding(db_, input());
  EXPECT_EQ(w.phone_primary, "+905321234567");

  // Starting from the stored job keeps its id and the other fields, so only the e-mail and the
  // phone differ and exactly two contact changes are due.
  Wedding edit = w;
  edit.email_primary = "yeni@example.com";
  edit.phone_primary = "(0533) 444 55 66";
  auto updated = cmd::update_wedding(db_, edit);
  EXPECT_EQ(updated.phone_primary, "+905334445566");

  auto rows = audit_rows();
  // One row for the creation, one for the update and one for each of the two changed contacts: 1 +
  // 1 + 2 = 4. ASSERT stops the test here, since the indexing below needs those rows.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].actor, "photographer");
  EXPECT_EQ(rows[0].action, "wedding.create");
  EXPECT_EQ(rows[0].wedding_id, w.id);
  EXPECT_EQ(rows[0].resource_id, w.id);
  EXPECT_EQ(rows[0].details, "Düğün kaydı oluşturuldu: Çırağan Sarayı");
  EXPECT_EQ(rows[1].action, "wedding.update");
  EXPECT_EQ(rows[1].wedding_id, w.id);
  EXPECT_EQ(rows[1].resource_id, w.id);
  EXPECT_EQ(rows[1].details, "İletişim güncellendi: yeni@example.com / +905334445566");
  // Each changed contact, old value and new.
  std::vector<std::string> changes;
  for (std::size_t i = 2; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].action, "contact.update");
    EXPECT_EQ(rows[i].wedding_id, w.id);
    changes.push_back(rows[i].details);
  }
  // The order of the two contact rows is left open. After sorting, the texts first differ inside
  // the brackets, so "E-posta" comes before "Telefon".
  std::sort(changes.begin(), changes.end());
  EXPECT_EQ(changes, (std::vector<std::string>{
                         "Müşteri iletişim bilgisi değişti (E-posta): " + w.email_primary + " → yeni@example.com",
                         "Müşteri iletişim bilgisi değişti (Telefon): +905321234567 → +905334445566"}));
}

TEST_F(WeddingCommandsTest, FailedUpdateIsNotAudited) {
  // The other fields are filled in plausibly, so the error comes from the id that matches no row,
  // which the expected text confirms.
  Wedding ghost;
  ghost.id = "nope";
  ghost.date = "2025-01-01";
  ghost.venue = "Salon";
  ghost.email_primary = "a@b.c";
  ghost.phone_primary = "5321234567";
  ghost.status = "pending";
  try {
    cmd::update_wedding(db_, ghost);
    FAIL() << "expected an error";
  } catch (const vellano::support::Error& e) {
    EXPECT_STREQ(e.what(), vellano::db::kNoRowsText);
  }
  EXPECT_TRUE(audit_rows().empty());
}

// The label is "bride & groom" whenever the bride's name is present and not empty, even if that
// leaves nothing after the "&". Without a bride the venue is used, even when the groom is known.
// If the job does not exist, its id takes the label's place.
TEST_F(WeddingCommandsTest, DeleteAuditsTheLabelTakenBeforehand) {
  struct Case {
    std::optional<std::string> bride, groom;
    bool exists;
    std::string expected;  // "{id}" stands for the job's id
  };
  const Case cases[] = {
      // The same label as the log listings give the job.
      {"Ayşe", "Mehmet", true, "Düğün kaydı silindi: Ayşe & Mehmet"},
      {"Ayşe", std::nullopt, true, "Düğün kaydı silindi: Ayşe & "},
      {"Ayşe", "", true, "Düğün kaydı silindi: Ayşe & "},
      {"", "", true, "Düğün kaydı silindi: Kristal Salon"},
      {"", "Mehmet", true, "Düğün kaydı silindi: Kristal Salon"},
      {std::nullopt, "Mehmet", true, "Düğün kaydı silindi: Kristal Salon"},
      {std::nullopt, std::nullopt, true, "Düğün kaydı silindi: Kristal Salon"},
      {std::nullopt, std::nullopt, false, "Düğün kaydı silindi: {id}"},
  };
  // The cases share one database. Each ends with no weddings left, so the zero count at the bottom
  // holds for the next case too.
  for (const auto& c : cases) {
    std::string id = "bilinmeyen-id";
    if (c.exists) {
      auto in = input("Kristal Salon");
      in.bride_name = c.bride;
      in.groom_name = c.groom;
      id = cmd::create_wedding(db_, in).id;
    }
    // Clears the "wedding.create" row, so that the single row expected below can only come from
    // the deletion.
    exec("DELETE FROM audit_log");
    // For the last case the id matches nothing, yet the call must neither throw nor skip its audit
    // row.
    cmd::delete_wedding(db_, id);

    auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].action, "wedding.delete");
    // The job is gone by now, so the row does not refer to it through wedding_id; the id survives
    // in resource_id.
    EXPECT_EQ(rows[0].wedding_id, std::nullopt);
    EXPECT_EQ(rows[0].resource_id, id);
    std::string expected = c.expected;
    // The 4 is the length of "{id}". Texts without the placeholder are compared as they stand.
    if (auto p = expected.find("{id}"); p != std::string::npos) expected.replace(p, 4, id);
    EXPECT_EQ(rows[0].details, expected);
    EXPECT_EQ(count("SELECT COUNT(*) FROM weddings"), 0);
  }
}

TEST_F(WeddingCommandsTest, FailedDeleteReportsTheErrorAndIsNotAudited) {
  auto w = cmd::create_wedding(db_, input());
  {
    // The guard lives in its own block so that the lock is free again before delete_wedding needs
    // it.
    auto g = db_.lock();
    g->execute("INSERT INTO deliveries (id, wedding_id, channel) VALUES ('d1', ?1, 'email')", w.id);
    // Deleting the job also removes its deliveries, which fires this trigger. The abort then has
    // to reach the caller with the trigger's own text.
    g->exec("CREATE TRIGGER keep_deliveries BEFORE DELETE ON deliveries "
            "BEGIN SELECT RAISE(ABORT, 'teslimat silinemez'); END");
    g->exec("DELETE FROM audit_log");
  }
  try {
    cmd::delete_wedding(db_, w.id);
    FAIL() << "expected an error";
  } catch (const vellano::support::Error& e) {
    EXPECT_STREQ(e.what(), "teslimat silinemez");
  }
  EXPECT_TRUE(audit_rows().empty());
  // The job must still be readable: a deletion that fails on a dependent row may not leave the job
  // half removed.
  EXPECT_EQ(cmd::get_wedding(db_, w.id).id, w.id);
}

TEST_F(WeddingCommandsTest, CommandsSucceedWhenTheAuditWriteFails) {
  // Makes each insert into the audit log fail while other tables work as usual, so creation,
  // update and deletion must all treat their audit write as optional.
  exec("CREATE TRIGGER no_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'denetim kapalı'); END");

  auto w = cmd::create_wedding(db_, input());
  EXPECT_EQ(cmd::get_wedding(db_, w.id).venue, "Çırağan Sarayı");

  Wedding edit = w;
  edit.venue = "Başka Salon";
  EXPECT_EQ(cmd::update_wedding(db_, edit).venue, "Başka Salon");

  EXPECT_NO_THROW(cmd::delete_wedding(db_, w.id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM weddings"), 0);
  // Zero rows shows that the trigger really blocked the log and that the commands succeeded
  // without it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
}

TEST_F(WeddingCommandsTest, GetAndListGoThroughTheRegister) {
  auto a = cmd::create_wedding(db_, input("A"));
  auto in = input("B");
  in.date = "2026-01-01";
  auto b = cmd::create_wedding(db_, in);
  {
    auto g = db_.lock();
    repo::update_wedding_status(g.conn(), a.id, "ready");
  }

  // No status means no filter. Job b, later both in date and in creation, is expected first.
  auto all = cmd::list_weddings(db_, std::nullopt);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, b.id);
  EXPECT_EQ(all[1].id, a.id);
  auto ready = cmd::list_weddings(db_, std::string("ready"));
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].id, a.id);

  try {
    cmd::get_wedding(db_, "nope");
    FAIL() << "expected an error";
  } catch (const vellano::support::Error& e) {
    EXPECT_STREQ(e.what(), vellano::db::kNoRowsText);
  }
}

// Each search sets one criterion and leaves the others empty, so a criterion passed on in the
// wrong position would find the wrong job or none.
TEST_F(WeddingCommandsTest, SearchHandsEachCriterionToTheSearch) {
  auto a = input("Kristal Salon");
  auto first = cmd::create_wedding(db_, a);
  auto b = input("Deniz Köşkü");
  b.date = "2026-01-20";
  b.bride_name = "Zeynep";
  b.groom_name = "Can";
  auto second = cmd::create_wedding(db_, b);

  auto by_date = cmd::search_weddings(db_, std::string("2026-01-20"), std::nullopt, std::nullopt);
  ASSERT_EQ(by_date.size(), 1u);
  EXPECT_EQ(by_date[0].wedding.id, second.id);

  // The stored venue is "Kristal Salon"; the lower-case query must find it all the same.
  auto by_venue = cmd::search_weddings(db_, std::nullopt, std::string("kristal salon"), std::nullopt);
  ASSERT_EQ(by_venue.size(), 1u);
  EXPECT_EQ(by_venue[0].wedding.id, first.id);

  // One text carries both names: "Zeynep ve Can" has to match the bride Zeynep and the groom Can.
  auto by_names = cmd::search_weddings(db_, std::nullopt, std::nullopt, std::string("Zeynep ve Can"));
  ASSERT_EQ(by_names.size(), 1u);
  EXPECT_EQ(by_names[0].wedding.id, second.id);

  // A search without criteria returns nothing, unlike list_weddings, where leaving out the filter
  // returns all jobs.
  EXPECT_TRUE(cmd::search_weddings(db_, std::nullopt, std::nullopt, std::nullopt).empty());
}

TEST_F(WeddingCommandsTest, CreateFailureLeavesNoJobAndNoAudit) {
  exec("CREATE TRIGGER refuse_folder BEFORE INSERT ON wedding_folders "
       "BEGIN SELECT RAISE(ABORT, 'klasör reddedildi'); END");
  auto in = input();
  // With a folder path, creation also inserts into wedding_folders, where the trigger aborts. The
  // wedding row must then be undone with it, hence the zero count below.
  in.folder_path = dir_.string();
  try {
    cmd::create_wedding(db_, in);
    FAIL() << "expected an error";
  } catch (const vellano::support::Error& e) {
    EXPECT_STREQ(e.what(), "klasör reddedildi");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM weddings"), 0);
  EXPECT_TRUE(audit_rows().empty());
}

TEST_F(WeddingCommandsTest, AddFolderStoresAndSendsThePath) {
  auto w = cmd::create_wedding(db_, input());
  auto [tx, rx] = vellano::support::make_channel<std::string>();

  auto plain = cmd::add_wedding_folder(db_, tx, w.id, dir_.string(), std::nullopt);
  EXPECT_EQ(plain.label, "Ana klasör");
  EXPECT_EQ(plain.path, dir_.string());
  EXPECT_EQ(plain.wedding_id, w.id);
  EXPECT_TRUE(plain.accessible);
  // Receiving the path here also empties the channel, so the later try_recv can show that the
  // refused folder sent nothing.
  EXPECT_EQ(rx.try_recv(), dir_.string());

  // A folder that is not there is refused in Turkish, with nothing stored or watched.
  try {
    cmd::add_wedding_folder(db_, tx, w.id, "/yok/video", std::string("Video"));
    ADD_FAILURE() << "a missing folder was accepted";
  } catch (const vellano::support::Error& e) {
    EXPECT_EQ(std::string(e.what()), vellano::scanner::missing_folder_text("/yok/video"));
    EXPECT_NE(std::string(e.what()).find("«/yok/video» klasörü bulunamadı."), std::string::npos) << e.what();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM wedding_folders"), 1);
  EXPECT_EQ(rx.try_recv(), std::nullopt);

  auto folders = cmd::get_wedding_folders(db_, w.id);
  ASSERT_EQ(folders.size(), 1u);
}

TEST_F(WeddingCommandsTest, AddFolderForUnknownJobIsRefusedAndNothingIsSent) {
  auto [tx, rx] = vellano::support::make_channel<std::string>();
  try {
    // The folder itself exists, so the refusal comes from the foreign key on the job id. what()
    // holds the text for the user, while full() keeps the database's cause as well.
    cmd::add_wedding_folder(db_, tx, "bilinmeyen", dir_.string(), std::nullopt);
    FAIL() << "expected an error";
  } catch (const vellano::support::Error& e) {
    EXPECT_STREQ(e.what(), "Klasör eklenemedi: düğün kaydı bulunamadı");
    EXPECT_NE(e.full().find("FOREIGN KEY"), std::string::npos) << e.full();
  }
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM wedding_folders"), 0);
}

TEST_F(WeddingCommandsTest, AddFolderSucceedsWithNoWatcherListening) {
  auto w = cmd::create_wedding(db_, input());
  // Only the sender leaves the lambda; the receiver is destroyed with the temporary pair. Adding
  // the folder must succeed although nobody can receive the path.
  auto tx = [] { return vellano::support::make_channel<std::string>().first; }();
  auto f = cmd::add_wedding_folder(db_, tx, w.id, dir_.string(), std::nullopt);
  EXPECT_EQ(cmd::get_wedding_folders(db_, w.id).at(0).id, f.id);
}

TEST_F(WeddingCommandsTest, RemoveFolderDeletesJustThatRow) {
  auto w = cmd::create_wedding(db_, input());
  auto [tx, rx] = vellano::support::make_channel<std::string>();
  // Both folders have to exist on disk, because add_wedding_folder refuses a missing one.
  std::filesystem::create_directories(dir_ / "a");
  std::filesystem::create_directories(dir_ / "b");
  auto keep = cmd::add_wedding_folder(db_, tx, w.id, (dir_ / "a").string(), std::nullopt);
  auto drop = cmd::add_wedding_folder(db_, tx, w.id, (dir_ / "b").string(), std::nullopt);
  {
    auto g = db_.lock();
    // The indexed file lies in folder b, the one removed next. Its row must survive, so the job's
    // file_count stays 1.
    g->execute("INSERT INTO file_index (id, wedding_id, full_path, filename, extension, size_bytes, "
               "file_type, indexed_at) VALUES ('f1', ?1, ?2, 'x.jpg', 'jpg', 3, 'photo', 't')",
               w.id, (dir_ / "b" / "x.jpg").string());
  }

  cmd::remove_wedding_folder(db_, drop.id);

  auto folders = cmd::get_wedding_folders(db_, w.id);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].id, keep.id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_index"), 1);
  EXPECT_EQ(cmd::get_wedding(db_, w.id).file_count, 1);
  // Removing an unknown id is no error and leaves the remaining folder in place.
  EXPECT_NO_THROW(cmd::remove_wedding_folder(db_, "nope"));
  EXPECT_EQ(cmd::get_wedding_folders(db_, w.id).size(), 1u);
}

}  // namespace
