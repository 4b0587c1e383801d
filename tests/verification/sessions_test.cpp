// ctest-labels: engine
// The sender's conversation, its messages and state, and the comparison of a claimed
// contact with the job's contacts on record.
#include "verification/sessions.h"

#include <gtest/gtest.h>

#include "db/database.h"
#include "support/temp_home.h"
#include "wedding/placeholders.h"
#include "wedding/records.h"

namespace vellano::verification {
namespace {

// Each test gets its own database file in a new temporary directory, so no conversation carries
// over from one test to the next. The database sits in an optional because its path is only known
// once SetUp runs; c() may be called only after that.
class Sessions : public ::testing::Test {
 protected:
  void SetUp() override { db_.emplace((vellano::testing::make_temp_dir("sessions") / "v.db").string()); }
  db::Connection& c() { return db_->conn(); }
  std::optional<db::Database> db_;
};

// The sender is reduced to a key before the lookup: email loses outer spaces and case, and a phone
// number becomes its +90 form. The key counts per channel, so the same text on another channel
// opens a separate conversation.
TEST_F(Sessions, OneOpenConversationPerSenderKeyAndChannel) {
  const std::string a = get_or_create_session(c(), "email", " Ayse@Example.COM ");
  EXPECT_EQ(get_or_create_session(c(), "email", "ayse@example.com"), a);
  EXPECT_NE(get_or_create_session(c(), "whatsapp", "ayse@example.com"), a);
  // The local form with a leading 0 and the spaced +90 form differ as text, yet both lead to the
  // one row stored as +905321234567.
  const std::string w = get_or_create_session(c(), "whatsapp", "0532 123 45 67");
  EXPECT_EQ(get_or_create_session(c(), "whatsapp", "+90 532 123 4567"), w);
  EXPECT_EQ(c().query_row("SELECT sender_id FROM message_sessions WHERE id = ?1",
                          [](const db::Statement& s) { return s.text(0); }, w),
            "+905321234567");
  EXPECT_EQ(get_session_state(c(), a), std::make_pair(SessionState::Idle, std::optional<std::string>()));
  // A job id is only ever set; a later write without one keeps it.
  c().execute("INSERT INTO weddings (id, date, venue, email_primary, phone_primary, status, created_at, updated_at) "
              "VALUES ('J', '2025-06-15', 'Salon', 'a@b.c', '+905321234567', 'pending', 'x', 'x')");
  update_session_state(c(), a, SessionState::OtpPending, std::string("J"));
  update_session_state(c(), a, SessionState::WeddingSearch, std::nullopt);
  EXPECT_EQ(get_session_state(c(), a), std::make_pair(SessionState::WeddingSearch, std::optional<std::string>("J")));
  // Each pass closes the sender's open conversation and expects the next request to start another
  // in Idle. That new one is what the following pass picks up and closes, so the three states are
  // tried in a chain.
  for (auto closed : {SessionState::Verified, SessionState::Delivered, SessionState::Blocked}) {
    const std::string open = get_or_create_session(c(), "email", "ayse@example.com");
    update_session_state(c(), open, closed, std::nullopt);
    const std::string next = get_or_create_session(c(), "email", "ayse@example.com");
    EXPECT_NE(next, open) << session_state_str(closed);
    EXPECT_EQ(get_session_state(c(), next).first, SessionState::Idle);
  }
  // An unknown id is an error; it is not reported as an Idle conversation.
  EXPECT_THROW(get_session_state(c(), "yok"), db::NoRowsError);
  add_message(c(), a, "inbound", "merhaba");
  EXPECT_EQ(c().query_row("SELECT COUNT(*) FROM messages WHERE session_id = ?1",
                          [](const db::Statement& s) { return s.int64(0); }, a),
            1);
}

TEST_F(Sessions, AVerifiedConversationOwedItsLinkStaysOpenUntilTheLinkWent) {
  c().execute("INSERT INTO weddings (id, date, venue, email_primary, phone_primary, status, created_at, updated_at) "
              "VALUES ('J', '2025-06-15', 'Salon', 'a@b.c', '+905321234567', 'pending', 'x', 'x')");
  const std::string a = get_or_create_session(c(), "email", "ayse@example.com");
  update_session_state(c(), a, SessionState::Verified, std::string("J"));
  // Being Verified with a job is not enough to be owed a link; the mark set below is what makes
  // pending_link answer.
  EXPECT_FALSE(pending_link(c(), a).has_value());
  // The text is only a marker, compared as a string at the end of the test; no code is checked
  // against it.
  keep_confirmed_code(c(), a, "$2b$04$hash");
  mark_link_pending(c(), a, true);
  // The proved customer writes again: the same conversation, not a new one.
  EXPECT_EQ(get_or_create_session(c(), "email", "Ayse@example.com "), a);
  const auto p = pending_link(c(), a);
  // Stops the test here, since the lines below dereference the optional.
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->wedding_id, "J");
  EXPECT_EQ(p->sender, "ayse@example.com");
  EXPECT_TRUE(p->web);
  // A second owed conversation, marked with false, shows that the flag is kept for each
  // conversation and that the list holds both, the email one first.
  const std::string w = get_or_create_session(c(), "whatsapp", "0532 123 45 67");
  update_session_state(c(), w, SessionState::Verified, std::string("J"));
  mark_link_pending(c(), w, false);
  const auto all = pending_links(c());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].session_id, a);
  EXPECT_FALSE(all[1].web);
  // The link went: closed as any delivered conversation, the code's hash kept.
  clear_link_pending(c(), a);
  update_session_state(c(), a, SessionState::Delivered, std::nullopt);
  EXPECT_FALSE(pending_link(c(), a).has_value());
  EXPECT_NE(get_or_create_session(c(), "email", "ayse@example.com"), a);
  EXPECT_EQ(confirmed_code_hash(c(), a), std::optional<std::string>("$2b$04$hash"));
  // This conversation was marked as owed but never given a hash, so the two are stored
  // independently.
  EXPECT_FALSE(confirmed_code_hash(c(), w).has_value());
  ASSERT_EQ(pending_links(c()).size(), 1u);
}

// Both variants are copied from the full job and differ from it in one primary contact, replaced
// by the placeholder that stands for none on record. The stored email has capitals, so a
// lower-case claim matches only if case is ignored on both sides.
TEST(VerifyContact, Table) {
  wedding::Wedding job;
  job.email_primary = "Musteri@Example.com";
  job.phone_primary = "+905321234567";
  job.email_secondary = "ikinci@example.com";
  job.phone_secondary = "0212 555 44 33";
  wedding::Wedding no_email = job;
  no_email.email_primary = std::string(wedding::placeholders::kEmail);
  wedding::Wedding no_phone = job;
  no_phone.phone_primary = std::string(wedding::placeholders::kPhone);
  struct Row {
    // Points at the jobs above, which outlive the rows.
    const wedding::Wedding* job;
    const char* channel;
    const char* claim;
    ContactCheck want;
  };
  // A placeholder email stops the check on both channels, even for a phone number that would
  // match, while a placeholder phone stops WhatsApp only. In the expected values the first flag is
  // true just where the claim matches a primary or secondary contact, and the last just where a
  // placeholder ended the check. For example, +902125554433 matches the secondary 0212 555 44 33.
  const std::vector<Row> rows = {
      {&no_email, "email", "a@b.c", {kNoContactText, false, false, true}},
      {&no_email, "whatsapp", "05321234567", {kNoContactText, false, false, true}},
      {&no_phone, "whatsapp", "05321234567", {kNoPhoneText, false, false, true}},
      {&no_phone, "email", " musteri@example.com",
       {"E-posta adresi doğrulandı. Güvenlik kodu gönderiliyor.", true, true, false}},
      {&job, "whatsapp", "0532 123 45 67", {"Telefon numaranız kayıtlı düğün bilgileriyle eşleşti.", true, false, false}},
      {&job, "whatsapp", "+902125554433", {"Telefon numaranız kayıtlı düğün bilgileriyle eşleşti.", true, false, false}},
      {&job, "whatsapp", "05559998877",
       {"Bu numara kayıtlı değil. Kayıtlı telefona doğrulama kodu gönderilecek.", false, true, false}},
      {&job, "email", "IKINCI@example.com", {"E-posta adresi doğrulandı. Güvenlik kodu gönderiliyor.", true, true, false}},
      {&job, "email", "baska@example.com",
       {"Bu e-posta adresi kayıtlı değil. Kayıtlı e-postanıza doğrulama kodu göndereceğiz.", false, true, false}},
      {&job, "sms", "05321234567", {"İletişim bilgileri eşleşti.", true, true, false}},
      {&job, "sms", "kimse", {"Kayıtlı iletişim bilgileriyle eşleşme bulunamadı.", false, true, false}},
  };
  // The whole result is compared, text and flags together; channel and claim are printed because a
  // failure would not otherwise show which row it came from.
  for (const auto& r : rows) EXPECT_EQ(verify_contact(*r.job, r.channel, r.claim), r.want) << r.channel << " " << r.claim;
}

}  // namespace
}  // namespace vellano::verification
