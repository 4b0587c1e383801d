// ctest-labels: mail engine
// What keeps an owed link waiting: the cause read from a failed try, whether waiting ends
// it, and its record on the conversation (one history entry per conversation and cause,
// a lasting cause tied to the state of the job and the conversation).
#include "mail/link_wait.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "db/database.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/temp_home.h"
#include "verification/sessions.h"

namespace vellano::mail::link_wait {
namespace {

using support::ErrorKind;

TEST(LinkWaitCause, EachFailureOfATryHasItsCauseAndOnlyTheStudioEndsTheLastingOnes) {
  struct Row {
    const char* name;
    std::exception_ptr error;
    std::optional<Cause> cause;
    bool lasting;
    const char* text;
  };
  auto err = [](const char* text, ErrorKind kind) { return std::make_exception_ptr(support::Error(text, kind)); };
  const std::vector<Row> rows = {
      {"no customer link", err("Müşteri linki açılamıyor", ErrorKind::LinkUnreachable), Cause::NoAddress, false,
       "Müşteri linki açılamıyor"},
      {"files missing", err("Düğün klasöründe gönderilecek dosya bulunamadı.", ErrorKind::FilesMissing),
       Cause::FolderNotConnected, false, "Düğün klasöründe gönderilecek dosya bulunamadı."},
      {"no free space", err("Teslimat için diskte yeterli yer yok", ErrorKind::NoSpace), Cause::NoSpace, false,
       "Teslimat için diskte yeterli yer yok"},
      {"over the size limit", err("Toplam paket çok büyük (120.0 GB).", ErrorKind::PackageTooLarge), Cause::TooLarge,
       true, "Toplam paket çok büyük (120.0 GB)."},
      {"ZIP not built", err("Dosya okunamadı: a.jpg", ErrorKind::PackageFailed), Cause::ZipFailed, true,
       "ZIP oluşturulamadı: Dosya okunamadı: a.jpg"},
      {"a foreign error naming the link", std::make_exception_ptr(std::runtime_error("Herkese açık adres yok")),
       Cause::NoAddress, false, "Herkese açık adres yok"},
      {"a database error", err("database is locked", ErrorKind::Unclassified), std::nullopt, false, ""},
      {"a refusal of the gate", err("Kaydınız bulunamadı", ErrorKind::NotFound), std::nullopt, false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      std::rethrow_exception(row.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(cause_of_error(e), row.cause);
      if (!row.cause) continue;
      EXPECT_EQ(lasting(*row.cause), row.lasting);
      EXPECT_EQ(text_of_error(*row.cause, e), row.text);
      EXPECT_EQ(cause_of_code(code_of(*row.cause)), row.cause);
    }
  }
  EXPECT_FALSE(lasting(Cause::FolderNotConnected));
  EXPECT_FALSE(lasting(Cause::NoFiles));
  EXPECT_FALSE(cause_of_code("").has_value());
}

class LinkWaitRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    support::clock::testing::set(std::chrono::system_clock::now());
    db_.emplace((vellano::testing::make_temp_dir("wait") / "v.db").string());
    c().execute(
        "INSERT INTO weddings (id, date, venue, email_primary, phone_primary, status, created_at, updated_at) "
        "VALUES ('J', '2025-06-15', 'Salon', 'a@b.c', '+905321234567', 'ready', 'x', 'x')");
    const std::string sid = verification::get_or_create_session(c(), "email", "a@b.c");
    verification::update_session_state(c(), sid, verification::SessionState::Verified, std::string("J"));
    verification::mark_link_pending(c(), sid, false);
    owed_ = *verification::pending_link(c(), sid);
  }
  void TearDown() override { support::clock::testing::reset(); }
  db::Connection& c() { return db_->conn(); }
  std::int64_t entries(const char* type) {
    return c().query_row("SELECT COUNT(*) FROM activity_log WHERE event_type = ?1",
                         [](const db::Statement& s) { return s.int64(0); }, std::string(type));
  }
  std::optional<db::Database> db_;
  verification::PendingLink owed_;
};

TEST_F(LinkWaitRecord, EachCauseIsToldOnceAndTheTimeIsThatOfItsFirstFinding) {
  record(c(), owed_, Cause::FolderNotConnected, "Müşterinin klasörü bağlı değil");
  const auto first = read_wait(c(), owed_.session_id);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->cause, Cause::FolderNotConnected);
  EXPECT_FALSE(first->stopped);
  support::clock::testing::advance(std::chrono::seconds(30));
  record(c(), owed_, Cause::FolderNotConnected, "Müşterinin klasörü bağlı değil");
  EXPECT_EQ(read_wait(c(), owed_.session_id)->since, first->since);
  // Causes that come and go are told once each.
  for (int i = 0; i < 3; ++i) {
    support::clock::testing::advance(std::chrono::seconds(30));
    record(c(), owed_, Cause::NoAddress, "Müşteri linki açılamıyor");
    support::clock::testing::advance(std::chrono::seconds(30));
    record(c(), owed_, Cause::FolderNotConnected, "Müşterinin klasörü bağlı değil");
  }
  EXPECT_EQ(entries("link_waiting"), 2);
  EXPECT_NE(read_wait(c(), owed_.session_id)->since, first->since);
  EXPECT_FALSE(stopped_until_change(c(), owed_));

  // A lasting cause holds the tries until the job or the conversation changes.
  record(c(), owed_, Cause::TooLarge, "Toplam paket 120.0 GB — çok dosyalı teslimatta üst sınır 100 GB.");
  EXPECT_EQ(entries("link_stopped"), 1);
  EXPECT_TRUE(read_wait(c(), owed_.session_id)->stopped);
  EXPECT_TRUE(stopped_until_change(c(), owed_));
  c().execute("INSERT INTO file_index (id, wedding_id, full_path, filename, size_bytes) VALUES ('F', 'J', '/x/a.jpg', "
              "'a.jpg', 10)");
  EXPECT_FALSE(stopped_until_change(c(), owed_));
  // The same cause found again after the change is not told again, and holds again.
  record(c(), owed_, Cause::TooLarge, "Toplam paket 120.0 GB — çok dosyalı teslimatta üst sınır 100 GB.");
  EXPECT_EQ(entries("link_stopped"), 1);
  EXPECT_TRUE(stopped_until_change(c(), owed_));
  // A cause that waiting ends replaces it: the tries go on.
  record(c(), owed_, Cause::NoSpace, "Teslimat için diskte yeterli yer yok");
  EXPECT_FALSE(stopped_until_change(c(), owed_));
  EXPECT_FALSE(read_wait(c(), owed_.session_id)->stopped);

  // The link went: nothing waits any more.
  verification::clear_link_pending(c(), owed_.session_id);
  EXPECT_FALSE(read_wait(c(), owed_.session_id).has_value());
  EXPECT_EQ(c().query_row("SELECT COUNT(*) FROM message_sessions WHERE link_wait IS NULL AND link_wait_told IS NULL "
                          "AND link_wait_key IS NULL",
                          [](const db::Statement& s) { return s.int64(0); }),
            1);
}

// A try that failed while another path delivered the link (the page's code, the studio's
// send) finds the link owed no longer: it records no wait and tells nothing.
TEST_F(LinkWaitRecord, AFailedTryOfALinkDeliveredMeanwhileLeavesNothing) {
  verification::clear_link_pending(c(), owed_.session_id);
  record(c(), owed_, Cause::FolderNotConnected, "Müşterinin klasörü bağlı değil");
  record(c(), owed_, Cause::TooLarge, "Toplam paket 120.0 GB — çok dosyalı teslimatta üst sınır 100 GB.");
  EXPECT_EQ(entries("link_waiting"), 0);
  EXPECT_EQ(entries("link_stopped"), 0);
  EXPECT_EQ(c().query_row("SELECT COUNT(*) FROM message_sessions WHERE link_wait IS NULL AND link_wait_told IS NULL "
                          "AND link_wait_key IS NULL",
                          [](const db::Statement& s) { return s.int64(0); }),
            1);
}

}  // namespace
}  // namespace vellano::mail::link_wait
