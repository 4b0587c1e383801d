// ctest-labels: intake mail
// The customer road end to end through the poller's cycles: dovecot as the studio's inbox,
// the SMTP test server as its outbox, the customer server on 127.0.0.1 as the public
// address (through the tunnel status), a scripted WhatsApp relay, real SQLite. Codes are
// read only from the code mails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "db/time.h"
#include "delivery/packaging.h"
#include "delivery/server.h"
#include "mail/engine_fixture.h"
#include "mail/imap.h"
#include "mail/poller.h"
#include "mail/relay_stub.h"
#include "mail/services.h"
#include "mail/smtp.h"
#include "server/server_fixture.h"
#include "settings/settings.h"
#include "support/clock.h"
#include "support/imap_server.h"
#include "support/smtp_server.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace vellano::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kFirst = "musteri@example.com";
constexpr const char* kSecond = "ikinci@example.com";
constexpr const char* kThird = "ucuncu@example.com";
constexpr const char* kThirdPhone = "+905551112233";
constexpr const char* kOtherPhone = "+905559998877";

class Road : public InboxAndRelay {
 protected:
  void SetUp() override {
    InboxAndRelay::SetUp();
    if (HasFatalFailure()) return;
    relay_->script({{"POST /api/client/register", {{200, R"({"client_id":"stüdyo-1"})"}}},
                    {"GET /api/client/jobs", {{200, R"({"jobs":[]})"}}},
                    {"POST /api/whatsapp/send", {{200, "{}"}}},
                    {"POST /api/client/jobs/*/complete", {{200, "{}"}}}});
  }

  std::string make_job(const std::string& email, const std::string& phone, const std::string& date,
                       const std::string& venue, const std::string& bride, const std::string& groom) {
    const fs::path dir = make_temp_dir("job") / (bride + "_" + groom);
    fs::create_directories(dir);
    write_file(dir / "IMG_0001.jpg", std::string(2048, 'a'));
    write_file(dir / "IMG_0002.jpg", std::string(4096, 'b'));
    wedding::CreateWeddingInput in;
    in.date = date;
    in.venue = venue;
    in.bride_name = bride;
    in.groom_name = groom;
    in.email_primary = email;
    in.phone_primary = phone;
    in.folder_path = dir.string();
    auto g = db->lock();
    return wedding::repository::create_wedding(g.conn(), in).id;
  }

  std::string cycle() {
    ::testing::internal::CaptureStderr();
    mail::poller::poll_once(mail::services_of(state()), ps_);
    return ::testing::internal::GetCapturedStderr();
  }

  // The mails the outbox got, read back, each with its envelope recipients.
  std::vector<json> sent() { return smtp_->received(); }
  static std::string header(const json& mail, const std::string& name) {
    for (const auto& h : mail["headers"]) {
      if (h[0] == name) return h[1];
    }
    return "";
  }
  std::string scalar_text(const std::string& sql, const std::string& arg) {
    auto g = db->lock();
    return g->query_row(sql, [](db::Statement& s) { return s.is_null(0) ? std::string() : s.text(0); }, arg);
  }
  std::int64_t count(const std::string& sql, const std::string& arg = "") {
    auto g = db->lock();
    if (arg.empty()) return g->query_row(sql, [](db::Statement& s) { return s.int64(0); });
    return g->query_row(sql, [](db::Statement& s) { return s.int64(0); }, arg);
  }
  std::string state_of(const std::string& channel, const std::string& sender) {
    return scalar_text(
        "SELECT COALESCE(MAX(state), '') FROM message_sessions WHERE channel = '" + channel + "' AND sender_id = ?1",
        sender);
  }
  std::vector<json> sends_to(const std::string& phone) {
    std::vector<json> out;
    for (auto& r : relay_->requests("POST", "/api/whatsapp/send")) {
      if (json::parse(r["body"].get<std::string>())["to"] == phone) out.push_back(r);
    }
    return out;
  }
  void expire_in(const std::string& job, std::chrono::hours h) {
    auto g = db->lock();
    g->execute("UPDATE deliveries SET link_expires_at = ?1 WHERE wedding_id = ?2",
               db::format_iso(support::clock::unix_now() + std::chrono::seconds(h).count(), 0), job);
  }
  std::vector<json> mails_to(const std::string& address) {
    std::vector<json> out;
    for (auto& m : sent()) {
      if (m["to"] == json::array({address})) out.push_back(m);
    }
    return out;
  }

  mail::poller::PollerState ps_;
};

TEST_F(Road, FromTheInboxAndTheRelayToDeliveriesAndReminders) {
  const std::string first = make_job(kFirst, "+905321234567", "2025-06-15", "Grand Otel", "Ayşe", "Mehmet");
  const std::string second = make_job(kSecond, "+905441234567", "2025-07-20", "Deniz Otel", "Zeynep", "Ali");
  const std::string third = make_job(kThird, kThirdPhone, "2025-08-10", "Bağ Evi", "Elif", "Burak");

  // 1. A customer mail in the inbox: the code mail goes to the address on record only.
  imap_->deliver("first", "From: Müşteri <" + std::string(kFirst) +
                              ">\r\nMessage-ID: <ilk@example.com>\r\nSubject: Fotoğraflar\r\n\r\n"
                              "15 Haziran 2025 Grand Otel Ayşe Mehmet\r\n");
  imap_->deliver("second", "From: " + std::string(kSecond) +
                               "\r\nMessage-ID: <ikinci@example.com>\r\nSubject: Düğün fotoğrafları\r\n\r\n"
                               "20 Temmuz 2025 Deniz Otel Zeynep Ali\r\n");
  std::string err = cycle();
  EXPECT_THAT(err, Not(HasSubstr("poll error"))) << err;
  auto mails = sent();
  ASSERT_EQ(mails.size(), 2u) << err;
  ASSERT_EQ(mails_to(kFirst).size(), 1u);
  ASSERT_EQ(mails_to(kSecond).size(), 1u);
  const json first_code_mail = mails_to(kFirst)[0];
  const json second_code_mail = mails_to(kSecond)[0];
  const std::string first_code = code_in(first_code_mail);
  ASSERT_EQ(first_code.size(), 6u);
  EXPECT_EQ(imap_->flags("first"), "S");
  EXPECT_EQ(imap_->flags("second"), "S");
  EXPECT_EQ(count("SELECT COUNT(*) FROM processed_mail_ids WHERE message_id IN ('<ilk@example.com>', "
                  "'<ikinci@example.com>')"),
            2);
  EXPECT_EQ(state_of("email", kFirst), "OTP_PENDING");
  EXPECT_EQ(state_of("email", kSecond), "OTP_PENDING");
  EXPECT_THAT(err, Not(HasSubstr(first_code)));

  // 2. The code posted to the verification form: the download page, one delivery, and the
  // link mailed to the job's address on record.
  const std::string t = verify_token_in(first_code_mail);
  ASSERT_FALSE(t.empty());
  const std::string body = "t=" + t + "&otp=" + first_code + "&phone=0532+123+45+67";
  const auto page = post_verification(body);
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("/indir/dosya?t="));
  EXPECT_EQ(count("SELECT COUNT(*) FROM deliveries WHERE wedding_id = ?1", first), 1);
  EXPECT_EQ(state_of("email", kFirst), "DELIVERED");
  EXPECT_EQ(sent().size(), 3u);
  ASSERT_EQ(mails_to(kFirst).size(), 2u);
  EXPECT_THAT(mails_to(kFirst)[1]["body"].get<std::string>(), HasSubstr("/indir"));

  // 3. The second customer replies to the code mail with the code: one delivery, one mail.
  const std::string second_code = code_in(second_code_mail);
  ASSERT_EQ(second_code.size(), 6u);
  imap_->deliver("reply", "From: " + std::string(kSecond) + "\r\nMessage-ID: <cevap@example.com>\r\nIn-Reply-To: " +
                              header(second_code_mail, "Message-ID") + "\r\nSubject: Re: " +
                              header(second_code_mail, "Subject") + "\r\n\r\n" + second_code +
                              "\r\n\r\nOn Wed, 16 Dec 2026, Işık Stüdyo <" + SmtpServer::kUser +
                              "> wrote:\r\n> Doğrulama kodunuz e-postanızda.\r\n");
  err = cycle();
  EXPECT_EQ(imap_->flags("reply"), "S");
  EXPECT_EQ(count("SELECT COUNT(*) FROM deliveries WHERE wedding_id = ?1", second), 1) << err;
  EXPECT_EQ(state_of("email", kSecond), "DELIVERED");
  ASSERT_EQ(mails_to(kSecond).size(), 2u);  // the code mail, then the delivery mail
  EXPECT_THAT(mails_to(kSecond)[1]["body"].get<std::string>(), HasSubstr("/indir"));
  EXPECT_THAT(err, Not(HasSubstr(second_code)));

  // 4. WhatsApp: the job's own phone is delivered without a code; another number gets a
  // code mail to the job's address.
  // A new route key: the stub counts answers per key, and these are offered once.
  relay_->script({{"POST /api/client/register", {{200, R"({"client_id":"stüdyo-1"})"}}},
                  {"GET /api/client/jobs*",
                   {{200, json{{"jobs",
                                {{{"id", "wa-1"}, {"sender_id", kThirdPhone}, {"content", "10 Ağustos 2025 Bağ Evi Elif Burak"}},
                                 {{"id", "wa-2"}, {"sender_id", kOtherPhone},
                                  {"content", "10 Ağustos 2025 Bağ Evi Elif Burak"}}}}}
                               .dump()},
                    {200, R"({"jobs":[]})"}}},
                  {"POST /api/whatsapp/send", {{200, "{}"}}},
                  {"POST /api/client/jobs/*/complete", {{200, "{}"}}}});
  err = cycle();
  EXPECT_THAT(err, Not(HasSubstr("poll error"))) << err;
  EXPECT_EQ(state_of("whatsapp", kThirdPhone), "DELIVERED") << err;
  EXPECT_EQ(count("SELECT COUNT(*) FROM deliveries WHERE wedding_id = ?1", third), 1);
  EXPECT_EQ(sends_to(kThirdPhone).size(), 1u);
  EXPECT_EQ(relay_->requests("POST", "/api/client/jobs/wa-1/complete").size(), 1u);
  EXPECT_EQ(relay_->requests("POST", "/api/client/jobs/wa-2/complete").size(), 1u);
  ASSERT_EQ(mails_to(kThird).size(), 1u);
  EXPECT_EQ(code_in(mails_to(kThird)[0]).size(), 6u);
  EXPECT_EQ(state_of("whatsapp", kOtherPhone), "OTP_PENDING");
  for (const auto& r : relay_->requests("POST", "/api/whatsapp/send")) {
    EXPECT_THAT(r["body"].get<std::string>(), Not(HasSubstr(code_in(mails_to(kThird)[0]))));
  }

  // 5. A link 47 hours from its end gets one reminder; another cycle sends nothing new.
  expire_in(second, std::chrono::hours(47));
  const std::size_t before = sent().size();
  err = cycle();
  ASSERT_EQ(sent().size(), before + 1) << err;
  EXPECT_EQ(sent().back()["to"], json::array({kSecond}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM deliveries WHERE wedding_id = ?1 AND reminder_sent_at IS NOT NULL", second), 1);
  cycle();
  EXPECT_EQ(sent().size(), before + 1);

  // 6. With dovecot stopped, the reminders and the relay still run.
  imap_->stop();
  expire_in(first, std::chrono::hours(47));
  const std::size_t polls = relay_->requests("GET", "/api/client/jobs").size();
  err = cycle();
  EXPECT_THAT(err, HasSubstr("IMAP poll error: "));
  ASSERT_EQ(sent().size(), before + 2) << err;
  EXPECT_EQ(sent().back()["to"], json::array({kFirst}));
  EXPECT_EQ(relay_->requests("GET", "/api/client/jobs").size(), polls + 1);
  // Nothing was answered twice along the way.
  EXPECT_EQ(count("SELECT COUNT(*) FROM deliveries"), 3);
  EXPECT_EQ(sends_to(kThirdPhone).size(), 1u);
  EXPECT_EQ(relay_->requests("POST", "/api/client/jobs/wa-1/complete").size(), 1u);
}

// Price enquiries in the studio's inbox, written as strangers write them: one names a past
// job's venue with its day and month and next year, one its day and venue without a year.
// Each gets a question by mail, and no couple's mailbox receives anything.
TEST_F(Road, APriceEnquiryNamingAPastJobsVenueAndDayMailsNoCouple) {
  make_job(kFirst, "+905321234567", "2025-06-15", "Grand Otel", "Ayşe", "Mehmet");
  make_job(kSecond, "+905441234567", "2025-07-20", "Deniz Otel", "Zeynep", "Ali");
  make_job(kThird, kThirdPhone, "2025-08-10", "Bağ Evi", "Elif", "Burak");
  constexpr const char* kAsking = "fiyat@example.com";
  constexpr const char* kPlanning = "planliyoruz@example.com";

  imap_->deliver("price", "From: Fiyat <" + std::string(kAsking) +
                              ">\r\nMessage-ID: <fiyat@example.com>\r\nSubject: Fiyat bilgisi\r\n\r\n"
                              "Merhaba, henüz evlenmedik. Grand Otel'i düşünüyoruz, 15 Haziran 2026 için "
                              "fotoğraf ve video paketlerinizin fiyatını öğrenebilir miyiz?\r\n");
  imap_->deliver("plan", "From: " + std::string(kPlanning) +
                             "\r\nMessage-ID: <plan@example.com>\r\nSubject: Müsait misiniz\r\n\r\n"
                             "20 Temmuz'da Deniz Otel'de düğünümüz olacak, o gün müsait misiniz?\r\n");
  const std::string err = cycle();
  EXPECT_THAT(err, Not(HasSubstr("poll error"))) << err;
  EXPECT_EQ(imap_->flags("price"), "S");
  EXPECT_EQ(imap_->flags("plan"), "S");

  for (const char* couple : {kFirst, kSecond, kThird}) EXPECT_TRUE(mails_to(couple).empty()) << couple;
  for (const char* stranger : {kAsking, kPlanning}) {
    SCOPED_TRACE(stranger);
    const auto answers = mails_to(stranger);
    ASSERT_EQ(answers.size(), 1u) << err;
    const std::string body = answers[0]["body"];
    EXPECT_THAT(body, HasSubstr("?"));
    EXPECT_THAT(body, Not(HasSubstr("doğrulama kodu")));
    EXPECT_THAT(body, Not(HasSubstr("birden fazla")));
    EXPECT_THAT(body, Not(HasSubstr("bulamadım")));
    EXPECT_EQ(state_of("email", stranger), "WEDDING_SEARCH");
  }
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_sessions WHERE otp_hash IS NOT NULL"), 0);
}

}  // namespace
}  // namespace vellano::testing
