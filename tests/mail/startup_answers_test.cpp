// ctest-labels: intake mail tunnel
// Messages that waited while the program was closed: a mail in the inbox (dovecot) and a
// job at the WhatsApp relay (the scripted stub) are taken in by the first poller cycles,
// while the customer connection is still coming up. On the test clock: a connection ready
// after 20 s gives both customers their code; none for 3 minutes gives the not-available
// text, once per conversation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "db/time.h"
#include "delivery/download.h"
#include "delivery/packaging.h"
#include "delivery/server.h"
#include "mail/decision.h"
#include "mail/engine_fixture.h"
#include "mail/imap.h"
#include "mail/poller.h"
#include "mail/relay_stub.h"
#include "mail/services.h"
#include "mail/smtp.h"
#include "settings/settings.h"
#include "support/clock.h"
#include "support/imap_server.h"
#include "tunnel/manager.h"
#include "tunnel/public_base.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace vellano::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kMailCustomer = "musteri@example.com";
constexpr const char* kRelayJobEmail = "ikinci@example.com";
constexpr const char* kRelayPhone = "+905559998877";

class StartupAnswers : public InboxAndRelay {
 protected:
  StartupAnswers() : InboxAndRelay(/*connected=*/false) {}

  void SetUp() override {
    InboxAndRelay::SetUp();
    if (HasFatalFailure()) return;
    support::clock::testing::set(std::chrono::system_clock::now());
    offer_jobs({{"wa-1", "20 Temmuz 2025 Deniz Otel Zeynep Ali"}});
    // The tunnel is starting: connecting, no address yet.
    tunnel::TunnelStatus ts;
    ts.running = true;
    ts.message = "İnternet bağlantısı kuruluyor...";
    state().tunnel->set_status_for_tests(ts);

    make_job(kMailCustomer, "+905321234567", "2025-06-15", "Grand Otel", "Ayşe", "Mehmet");
    make_job(kRelayJobEmail, "+905441234567", "2025-07-20", "Deniz Otel", "Zeynep", "Ali");
    // Both waited while the program was closed.
    imap_->deliver("first", "From: Müşteri <" + std::string(kMailCustomer) +
                                ">\r\nMessage-ID: <ilk@example.com>\r\nSubject: Fotoğraflar\r\n\r\n"
                                "15 Haziran 2025 Grand Otel Ayşe Mehmet\r\n");
  }
  void TearDown() override {
    support::clock::testing::reset();
    InboxAndRelay::TearDown();
  }

  // The relay offers these jobs (id, text) from kRelayPhone on every poll.
  void offer_jobs(const std::vector<std::pair<std::string, std::string>>& jobs) {
    json list = json::array();
    for (const auto& [id, text] : jobs) list.push_back({{"id", id}, {"sender_id", kRelayPhone}, {"content", text}});
    relay_->script({{"POST /api/client/register", {{200, R"({"client_id":"stüdyo-1"})"}}},
                    {"GET /api/client/jobs*", {{200, json{{"jobs", list}}.dump()}}},
                    {"POST /api/whatsapp/send", {{200, "{}"}}},
                    {"POST /api/client/jobs/*/complete", {{200, "{}"}}}});
  }

  void make_job(const std::string& email, const std::string& phone, const std::string& date, const std::string& venue,
                const std::string& bride, const std::string& groom) {
    const fs::path dir = make_temp_dir("job") / (bride + "_" + groom);
    fs::create_directories(dir);
    write_file(dir / "IMG_0001.jpg", std::string(2048, 'a'));
    wedding::CreateWeddingInput in;
    in.date = date;
    in.venue = venue;
    in.bride_name = bride;
    in.groom_name = groom;
    in.email_primary = email;
    in.phone_primary = phone;
    in.folder_path = dir.string();
    auto g = db->lock();
    wedding::repository::create_wedding(g.conn(), in);
  }

  // One poller cycle at `at` after the start (the test clock is moved there first).
  std::string cycle_at(std::chrono::seconds at) {
    support::clock::testing::advance(at - now_);
    now_ = at;
    ::testing::internal::CaptureStderr();
    mail::poller::poll_once(mail::services_of(state()), ps_);
    return ::testing::internal::GetCapturedStderr();
  }

  void make_ready() {
    tunnel::TunnelStatus ts;
    ts.running = true;
    ts.ready = true;
    ts.url = fmt::format("http://127.0.0.1:{}", server_->port());
    ts.message = tunnel::kReadyText;
    state().tunnel->set_status_for_tests(ts);
  }

  std::vector<json> mails_to(const std::string& address) {
    std::vector<json> out;
    for (auto& m : smtp_->received()) {
      if (m["to"] == json::array({address})) out.push_back(m);
    }
    return out;
  }
  std::vector<std::string> relay_texts() {
    std::vector<std::string> out;
    for (auto& r : relay_->requests("POST", "/api/whatsapp/send")) {
      const json b = json::parse(r["body"].get<std::string>());
      if (b["to"] == kRelayPhone) out.push_back(b["message"].get<std::string>());
    }
    return out;
  }
  std::size_t completions(const std::string& job) {
    return relay_->requests("POST", "/api/client/jobs/" + job + "/complete").size();
  }
  std::int64_t count(const std::string& sql) {
    auto g = db->lock();
    return g->query_row(sql, [](db::Statement& s) { return s.int64(0); });
  }
  static std::string code_in(const json& mail) {
    std::smatch m;
    const std::string body = mail["body"].get<std::string>();
    if (std::regex_search(body, m, std::regex("(^|[^0-9])([0-9]{6})([^0-9]|$)"))) return m[2];
    return "";
  }
  // How many stored replies and sent texts carry the not-available text.
  std::int64_t not_available_replies() {
    auto g = db->lock();
    return g->query_row(
        "SELECT COUNT(*) FROM messages WHERE direction = 'outbound' AND instr(content, ?1) > 0",
        [](db::Statement& s) { return s.int64(0); }, std::string(mail::decision::kLinkInactiveText));
  }
  // Nothing of either message was taken in: the mail unread and unrecorded, the job not
  // completed, no conversation, nothing sent.
  void expect_untouched(const std::string& err) {
    EXPECT_EQ(imap_->flags("first"), "") << err;
    EXPECT_EQ(count("SELECT COUNT(*) FROM processed_mail_ids"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM relay_jobs"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_sessions"), 0);
    EXPECT_EQ(completions("wa-1"), 0u);
    EXPECT_TRUE(smtp_->received().empty());
    EXPECT_TRUE(relay_texts().empty());
  }

  mail::poller::PollerState ps_;
  std::chrono::seconds now_{0};
};

TEST_F(StartupAnswers, ATunnelReadyAfterTwentySecondsGivesBothCustomersTheirCode) {
  std::string err = cycle_at(std::chrono::seconds(0));
  EXPECT_THAT(err, Not(HasSubstr("poll error"))) << err;
  expect_untouched(err);
  err = cycle_at(std::chrono::seconds(10));
  expect_untouched(err);

  make_ready();
  err = cycle_at(std::chrono::seconds(20));
  EXPECT_THAT(err, Not(HasSubstr("poll error"))) << err;
  // The mail customer: the code mail and the reply, the mail now seen and recorded.
  EXPECT_EQ(imap_->flags("first"), "S");
  EXPECT_EQ(count("SELECT COUNT(*) FROM processed_mail_ids WHERE message_id = '<ilk@example.com>'"), 1);
  const auto to_mail_customer = mails_to(kMailCustomer);
  ASSERT_FALSE(to_mail_customer.empty()) << err;
  EXPECT_EQ(code_in(to_mail_customer[0]).size(), 6u);
  // The relay customer: the code to the job's address on record, the job completed once.
  const auto to_relay_job = mails_to(kRelayJobEmail);
  ASSERT_EQ(to_relay_job.size(), 1u) << err;
  EXPECT_EQ(code_in(to_relay_job[0]).size(), 6u);
  EXPECT_EQ(completions("wa-1"), 1u);
  EXPECT_EQ(relay_texts().size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_sessions WHERE state = 'OTP_PENDING'"), 2);
  // Each message stored once, despite the earlier tries.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE direction = 'inbound'"), 2);
  // Never the not-available text.
  EXPECT_EQ(not_available_replies(), 0);
  for (const auto& m : smtp_->received())
    EXPECT_THAT(m["body"].get<std::string>(), Not(HasSubstr(mail::decision::kLinkInactiveText)));
  for (const auto& t : relay_texts()) EXPECT_THAT(t, Not(HasSubstr(mail::decision::kLinkInactiveText)));
}

TEST_F(StartupAnswers, WithoutATunnelForThreeMinutesTheNotAvailableTextGoesOnce) {
  for (int s = 0; s < 180; s += 30) {
    SCOPED_TRACE(s);
    expect_untouched(cycle_at(std::chrono::seconds(s)));
  }
  std::string err = cycle_at(std::chrono::seconds(180));
  EXPECT_THAT(err, Not(HasSubstr("poll error"))) << err;
  EXPECT_EQ(imap_->flags("first"), "S");
  ASSERT_EQ(mails_to(kMailCustomer).size(), 1u) << err;
  EXPECT_THAT(mails_to(kMailCustomer)[0]["body"].get<std::string>(), HasSubstr(mail::decision::kLinkInactiveText));
  EXPECT_TRUE(mails_to(kRelayJobEmail).empty());  // no code while no link can be had
  ASSERT_EQ(relay_texts().size(), 1u);
  EXPECT_THAT(relay_texts()[0], HasSubstr(mail::decision::kLinkInactiveText));
  EXPECT_EQ(completions("wa-1"), 1u);
  EXPECT_EQ(not_available_replies(), 2);
  // The customer words never send anyone to the studio's own settings.
  EXPECT_THAT(std::string(mail::decision::kLinkInactiveText), Not(HasSubstr("Ayarlar")));

  // Both write again while the connection is still down: stored, not told again.
  imap_->deliver("again", "From: " + std::string(kMailCustomer) +
                              "\r\nMessage-ID: <tekrar@example.com>\r\nSubject: Fotoğraflar\r\n\r\n"
                              "15 Haziran 2025 Grand Otel Ayşe Mehmet, bağlantı geldi mi?\r\n");
  offer_jobs({{"wa-1", "20 Temmuz 2025 Deniz Otel Zeynep Ali"}, {"wa-2", "Zeynep Ali 20 Temmuz, link?"}});
  err = cycle_at(std::chrono::seconds(210));
  cycle_at(std::chrono::seconds(240));
  EXPECT_EQ(imap_->flags("again"), "S") << err;
  EXPECT_EQ(mails_to(kMailCustomer).size(), 1u) << err;
  EXPECT_EQ(relay_texts().size(), 1u);
  EXPECT_GE(completions("wa-2"), 1u);
  EXPECT_EQ(not_available_replies(), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE direction = 'inbound'"), 4);
}

}  // namespace
}  // namespace vellano::testing
