// ctest-labels: storage
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "activity/activity.h"
#include "activity/records.h"
#include "audit/audit.h"
#include "audit/records.h"
#include "commands/logs.h"
#include "db/database.h"
#include "db/time.h"
#include "support/temp_home.h"

namespace vellano {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Gives each test its own database file and holds the database mutex from construction on, so test
// bodies can call the log functions directly through conn().
class LogsTest : public ::testing::Test {
 protected:
  db::Connection& conn() { return guard_->conn(); }
  // Gives the mutex back for code that locks it itself. conn() must not be used afterwards, since
  // guard_ is then empty.
  void release() { guard_.reset(); }

  // A null name and an empty one are stored as different values, which the label test relies on.
  void add_job(const std::string& id, std::optional<std::string> bride,
               std::optional<std::string> groom, const std::string& venue) {
    conn().execute(
        "INSERT INTO weddings (id, date, venue, bride_name, groom_name, email_primary, phone_primary) "
        "VALUES (?1, '2025-06-01', ?2, ?3, ?4, 'e@x.tr', '+905551112233')",
        id, venue, bride, groom);
  }

  // Rows with chosen stamps, so that the newest-first order is known exactly.
  void add_stamped_rows(int n) {
    db::Transaction tx(conn());
    for (int i = 0; i < n; ++i) {
      // Each row gets a later stamp than the one before, so with n = 250 the newest is a249 (u249
      // in the audit log) and the oldest a0.
      std::string stamp = db::format_iso(1748770212 + i, 0);
      conn().execute(
          "INSERT INTO activity_log (id, event_type, message, created_at) VALUES (?1, 'e', ?2, ?3)",
          "a" + std::to_string(i), "m" + std::to_string(i), stamp);
      conn().execute(
          "INSERT INTO audit_log (id, action, details, created_at) VALUES (?1, 'x', ?2, ?3)",
          "u" + std::to_string(i), "d" + std::to_string(i), stamp);
    }
    tx.commit();
  }

  // Declaration order matters: the path is needed to open the database and the database to take
  // the lock. Destruction runs backwards, so the guard goes before the mutex it holds.
  std::string path_ = (vellano::testing::make_temp_dir("logs") / "v.db").string();
  db::SharedDb db_ = std::make_shared<db::DbMutex>(db::Database(path_));
  std::optional<db::DbGuard> guard_{db_->lock()};
};

// The ids expected from the newest `count` of `total` stamped rows.
std::vector<std::string> newest(const char* prefix, int total, int count) {
  // Counts down from the last index: newest("a", 250, 3) gives a249, a248, a247, and a count of 0
  // gives an empty list.
  std::vector<std::string> out;
  for (int i = total - 1; i >= total - count; --i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Works for activity and audit entries alike, as it needs only their id field, and keeps the
// listing's order.
template <typename Entry>
std::vector<std::string> ids(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

TEST_F(LogsTest, EntriesCarryWhatWasGivenAndAFreshIdAndStamp) {
  // The job has to exist before the activity entry names it, because that column is a foreign key.
  // No delivery "d1" is created, and the entry is accepted all the same.
  add_job("w1", "Ayşe", "Mehmet", "Hilton");
  activity::log_activity(conn(), "w1", "d1", "delivery_sent", "Teslimat gönderildi");
  activity::log_activity(conn(), std::nullopt, std::nullopt, "contact_json_saved", "Kişi dosyası");
  audit::log_audit(conn(), "delivery.send", "w1", "d1", "kanal: email");
  audit::log_audit(conn(), "wedding.delete", std::nullopt, std::nullopt, "");

  // The fixed 4 and the [89ab] group are the version and variant digits of a random (version 4)
  // UUID.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  // The fraction may be absent or have 3, 6 or 9 digits, but the offset must be written as +00:00,
  // not Z.
  const std::regex stamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?\+00:00$)");

  auto acts = activity::list_activity_log(conn(), -1);
  ASSERT_EQ(acts.size(), 2u);
  // Looked up by type rather than position, so the checks don't depend on the order of two entries
  // written almost at once.
  std::map<std::string, activity::ActivityEntry> by_type;
  for (const auto& a : acts) {
    EXPECT_TRUE(std::regex_match(a.id, uuid)) << a.id;
    EXPECT_TRUE(std::regex_match(a.created_at, stamp)) << a.created_at;
    by_type[a.event_type] = a;
  }
  EXPECT_NE(acts[0].id, acts[1].id);
  EXPECT_EQ(by_type["delivery_sent"].wedding_id, "w1");
  EXPECT_EQ(by_type["delivery_sent"].delivery_id, "d1");
  EXPECT_EQ(by_type["delivery_sent"].message, "Teslimat gönderildi");
  EXPECT_EQ(by_type["contact_json_saved"].wedding_id, std::nullopt);
  EXPECT_EQ(by_type["contact_json_saved"].delivery_id, std::nullopt);

  auto auds = audit::list_audit_log(conn(), -1);
  ASSERT_EQ(auds.size(), 2u);
  std::map<std::string, audit::AuditEntry> by_action;
  for (const auto& a : auds) {
    EXPECT_TRUE(std::regex_match(a.id, uuid)) << a.id;
    EXPECT_TRUE(std::regex_match(a.created_at, stamp)) << a.created_at;
    // No actor was passed to log_audit; the value comes from the logging side.
    EXPECT_EQ(a.actor, "photographer");
    by_action[a.action] = a;
  }
  EXPECT_EQ(by_action["delivery.send"].wedding_id, "w1");
  EXPECT_EQ(by_action["delivery.send"].resource_id, "d1");
  EXPECT_EQ(by_action["delivery.send"].details, "kanal: email");
  EXPECT_EQ(by_action["wedding.delete"].resource_id, std::nullopt);
  EXPECT_EQ(by_action["wedding.delete"].details, "");
}

TEST_F(LogsTest, LabelsOfTheEntriesJob) {
  add_job("both", "Ayşe", "Mehmet", "Hilton");
  add_job("no_groom", "Zeynep", std::nullopt, "Hilton");
  add_job("empty_bride", "", "Ali", "Çırağan Sarayı");
  add_job("no_bride", std::nullopt, "Can", "Sait Halim Paşa");
  // The bride's name decides the label. With one, both sides are joined by " & " even when the
  // groom is null, hence the trailing "Zeynep & ". With a null or empty one the venue is used,
  // although a groom is set.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {"both", "Ayşe & Mehmet"},
      {"no_groom", "Zeynep & "},
      {"empty_bride", "Çırağan Sarayı"},
      {"no_bride", "Sait Halim Paşa"},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [job, _] : cases) {
    // The job id doubles as the message, so each listed entry can be matched to its case below;
    // the entry without a job is filed under "none".
    activity::log_activity(conn(), job, std::nullopt, "e", job.value_or("none"));
    audit::log_audit(conn(), "a", job, std::nullopt, job.value_or("none"));
  }
  // An audit entry may name a job that never existed; it has no label.
  audit::log_audit(conn(), "a", "ghost", std::nullopt, "ghost");

  std::map<std::string, std::optional<std::string>> activity_labels, audit_labels;
  for (const auto& e : activity::list_activity_log(conn(), -1)) activity_labels[e.message] = e.wedding_label;
  for (const auto& e : audit::list_audit_log(conn(), -1)) audit_labels[e.details] = e.wedding_label;
  for (const auto& [job, want] : cases) {
    // at() throws if an entry was not listed. operator[] would insert an empty label instead and
    // let the "none" case pass wrongly.
    EXPECT_EQ(activity_labels.at(job.value_or("none")), want) << job.value_or("none");
    EXPECT_EQ(audit_labels.at(job.value_or("none")), want) << job.value_or("none");
  }
  EXPECT_EQ(audit_labels.at("ghost"), std::nullopt);
}

TEST_F(LogsTest, LimitsAndNewestFirst) {
  add_stamped_rows(250);
  struct Case {
    std::int64_t limit;
    int activity_count;
    int audit_count;
  };
  // Zero means no rows, a negative limit means no limit, and a limit above the 250 stored rows
  // returns them all.
  const Case cases[] = {{0, 0, 0}, {1, 1, 1}, {7, 7, 7}, {-1, 250, 250}, {-5, 250, 250},
                        {1000, 250, 250}};
  for (const auto& c : cases) {
    EXPECT_THAT(ids(activity::list_activity_log(conn(), c.limit)),
                ElementsAreArray(newest("a", 250, c.activity_count)))
        << c.limit;
    EXPECT_THAT(ids(audit::list_audit_log(conn(), c.limit)),
                ElementsAreArray(newest("u", 250, c.audit_count)))
        << c.limit;
  }
}

TEST_F(LogsTest, CommandsUseTheirDefaultsAndTakeTheMutexThemselves) {
  add_stamped_rows(250);
  // The commands lock the mutex themselves, so the fixture's guard has to go first.
  release();
  // Without a limit the commands fall back to 100 activity and 200 audit entries. The 250 rows
  // exceed both, so a default can be told from a full listing.
  EXPECT_THAT(ids(commands::activity::list_activity(*db_, std::nullopt)),
              ElementsAreArray(newest("a", 250, 100)));
  EXPECT_THAT(ids(commands::audit::list_audit(*db_, std::nullopt)),
              ElementsAreArray(newest("u", 250, 200)));
  EXPECT_THAT(ids(commands::activity::list_activity(*db_, 3)), ElementsAreArray(newest("a", 250, 3)));
  // An explicit 0 is honoured as "no rows" and not mistaken for an absent limit.
  EXPECT_THAT(ids(commands::audit::list_audit(*db_, 0)), ::testing::IsEmpty());
  EXPECT_EQ(commands::activity::list_activity(*db_, -1).size(), 250u);
  EXPECT_EQ(commands::audit::list_audit(*db_, 400).size(), 250u);
  EXPECT_FALSE(db_->held_by_current_thread());
  EXPECT_FALSE(db::current_thread_holds_db());
}

// Uses real stamps, unlike the chosen ones above. Neighbours may share a stamp, so the test asks
// only that stamps never increase down the list.
TEST_F(LogsTest, EntriesWrittenInTurnListNewestFirst) {
  for (int i = 0; i < 20; ++i) {
    activity::log_activity(conn(), std::nullopt, std::nullopt, "e", std::to_string(i));
    audit::log_audit(conn(), "a", std::nullopt, std::nullopt, std::to_string(i));
  }
  auto acts = activity::list_activity_log(conn(), -1);
  auto auds = audit::list_audit_log(conn(), -1);
  ASSERT_EQ(acts.size(), 20u);
  ASSERT_EQ(auds.size(), 20u);
  // One index serves both lists because their sizes were asserted equal above.
  for (std::size_t i = 1; i < acts.size(); ++i) {
    EXPECT_GE(acts[i - 1].created_at, acts[i].created_at);
    EXPECT_GE(auds[i - 1].created_at, auds[i].created_at);
  }
}

TEST_F(LogsTest, DeletedJobKeepsItsEntries) {
  add_job("w1", "Ayşe", "Mehmet", "Hilton");
  activity::log_activity(conn(), "w1", "d1", "delivery_downloaded", "İndirildi");
  audit::log_audit(conn(), "wedding.delete", "w1", "w1", "Ayşe & Mehmet");
  // Deleting the job nulls the reference in its activity entry, while the audit entry keeps the id
  // as plain text. Neither has a label afterwards, as there is no job row to build it from.
  conn().execute("DELETE FROM weddings WHERE id = ?1", "w1");

  auto acts = activity::list_activity_log(conn(), -1);
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(acts[0].wedding_id, std::nullopt);
  EXPECT_EQ(acts[0].wedding_label, std::nullopt);
  EXPECT_EQ(acts[0].delivery_id, "d1");
  EXPECT_EQ(acts[0].message, "İndirildi");

  auto auds = audit::list_audit_log(conn(), -1);
  ASSERT_EQ(auds.size(), 1u);
  EXPECT_EQ(auds[0].wedding_id, "w1");
  EXPECT_EQ(auds[0].wedding_label, std::nullopt);
  EXPECT_EQ(auds[0].details, "Ayşe & Mehmet");
}

TEST_F(LogsTest, ActivityOfAnUnknownJobFailsAuditDoesNot) {
  try {
    activity::log_activity(conn(), "missing", std::nullopt, "e", "m");
    // Reached only if the insert went through. An exception of another type is not caught here and
    // fails the test too.
    FAIL() << "activity entry of an unknown job was written";
  } catch (const db::SqliteError& e) {
    EXPECT_THAT(e.what(), HasSubstr("FOREIGN KEY constraint failed"));
  }
  // The refused insert must leave no row behind.
  EXPECT_TRUE(activity::list_activity_log(conn(), -1).empty());

  audit::log_audit(conn(), "delivery.send", "missing", "r", "d");
  auto auds = audit::list_audit_log(conn(), -1);
  ASSERT_EQ(auds.size(), 1u);
  EXPECT_EQ(auds[0].wedding_id, "missing");
}

TEST_F(LogsTest, ActorIsAlwaysThePhotographer) {
  // The details text names another actor on purpose: it must not influence the stored column,
  // which is read here straight from the table.
  audit::log_audit(conn(), "wedding.create", std::nullopt, std::nullopt, "actor: admin");
  EXPECT_EQ(conn().query_row("SELECT actor FROM audit_log", [](db::Statement& s) { return s.text(0); }),
            "photographer");
}

TEST_F(LogsTest, ARowThatDoesNotMapFailsTheWholeListing) {
  activity::log_activity(conn(), std::nullopt, std::nullopt, "e", "fine");
  // A blob in a text column is stored as it is, and reading it as text is what throws. The 1999
  // stamp puts the row last in a newest-first listing.
  conn().exec(
      "INSERT INTO activity_log (id, event_type, message, created_at) "
      "VALUES ('bad', 'e', X'00', '1999-01-01T00:00:00+00:00')");
  conn().exec(
      "INSERT INTO audit_log (id, action, details, created_at) "
      "VALUES ('bad', 'a', X'00', '1999-01-01T00:00:00+00:00')");
  audit::log_audit(conn(), "a", std::nullopt, std::nullopt, "fine");
  EXPECT_THROW(activity::list_activity_log(conn(), -1), db::SqliteError);
  EXPECT_THROW(audit::list_audit_log(conn(), -1), db::SqliteError);
  // The bad row is the oldest: a limit that stops before it succeeds.
  EXPECT_EQ(activity::list_activity_log(conn(), 1).size(), 1u);
  // The command's own lock must also be released when the listing throws, which the last check
  // confirms.
  release();
  EXPECT_THROW(commands::audit::list_audit(*db_, std::nullopt), db::SqliteError);
  EXPECT_FALSE(db::current_thread_holds_db());
}

}  // namespace
}  // namespace vellano
