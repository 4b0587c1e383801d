// The engine fixture: the real program state over a SQLite file, the SMTP test server,
// the customer server on 127.0.0.1 as the public address (through the tunnel status),
// bcrypt at its lowest cost. MailServers is that set-up alone, for the mail test files that
// bring their own helpers; Engine adds a job and the engine's helpers. Each test file is
// its own program and includes this once.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app/bridge_fixture.h"
#include "activity/activity.h"
#include "customer_copy/customer_copy.h"
#include "dashboard/figures.h"
#include "db/time.h"
#include "delivery/creation.h"
#include "delivery/download.h"
#include "delivery/http_server.h"
#include "delivery/packaging.h"
#include "delivery/records.h"
#include "delivery/router.h"
#include "delivery/server.h"
#include "mail/decision.h"
#include "mail/handler.h"
#include "mail/imap.h"
#include "mail/poller.h"
#include "mail/relay_stub.h"
#include "mail/services.h"
#include "mail/smtp.h"
#include "scanner/scan.h"
#include "server/server_fixture.h"
#include "settings/settings.h"
#include "support/clock.h"
#include "support/imap_server.h"
#include "support/smtp_server.h"
#include "support/url.h"
#include "support/uuid.h"
#include "tunnel/manager.h"
#include "tunnel/public_base.h"
#include "verification/otp.h"
#include "verification/sessions.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace vellano::testing {

namespace fs = std::filesystem;
namespace handler = mail::handler;
namespace smtp = mail::smtp;
namespace ver = verification;
using nlohmann::json;

constexpr const char* kFull = "15 Haziran 2025 Grand Otel Ayşe Mehmet";
constexpr const char* kCustomer = "musteri@example.com";
constexpr const char* kPhone = "0532 123 45 67";

// The mail servers every test of the customer road starts with: bcrypt at its lowest
// cost, no SIGPIPE from a closed socket, loopback addresses taken as the public base with a
// short tunnel wait, the SMTP test server as the outbox with the studio's settings, and
// the customer server on 127.0.0.1 with the tunnel reporting its address, ready (or, for a
// test of the program's first minutes, still connecting: a ready tunnel ends the startup
// wait for good).
class MailServers : public AppFixture {
 protected:
  // The code and the verification token a mail carries ("" when it has none).
  static std::string code_in(const json& mail) {
    std::smatch m;
    const std::string body = mail["body"].get<std::string>();
    if (std::regex_search(body, m, std::regex("(^|[^0-9])([0-9]{6})([^0-9]|$)"))) return m[2];
    return "";
  }
  static std::string verify_token_in(const json& mail) {
    std::smatch m;
    const std::string body = mail["body"].get<std::string>();
    if (std::regex_search(body, m, std::regex("/dogrula\\?t=([A-Za-z0-9%]+)"))) return m[1];
    return "";
  }

  explicit MailServers(bool connected = true) : connected_(connected) {}

  // A form body posted to our server's verification page as a browser posts it.
  RawResponse post_verification(const std::string& body) {
    int fd = connect_to(server_->port());
    send_raw(fd, "POST /dogrula HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
                 "application/x-www-form-urlencoded\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
    auto r = parse_raw(read_all(fd));
    ::close(fd);
    return r;
  }

  void SetUp() override {
    AppFixture::SetUp();
    ver::testing::set_bcrypt_cost(4);
    delivery::http::ignore_sigpipe();
    tunnel::testing::accept_loopback_bases(true);
    tunnel::testing::set_tunnel_wait(std::chrono::milliseconds(200), std::chrono::milliseconds(50));
    start_smtp();
    start_server(connected_);
  }
  void TearDown() override {
    if (server_) server_->shutdown();
    server_.reset();
    smtp_.reset();
    smtp::testing::reset_transport();
    tunnel::testing::accept_loopback_bases(false);
    tunnel::testing::set_tunnel_wait(std::chrono::seconds(10), std::chrono::seconds(1));
    ver::testing::set_bcrypt_cost(12);
    AppFixture::TearDown();
  }

  void start_smtp(std::vector<std::string> rejected = {}) {
    smtp_.reset();
    smtp_ = std::make_unique<SmtpServer>(std::move(rejected));
    smtp::testing::Transport t;
    t.ca_file = smtp_->ca_file.string();
    smtp::testing::set_transport(t);
    auto g = db->lock();
    settings::AppSettings s = settings::load_settings(g.conn());
    s.smtp_host = "127.0.0.1";
    s.smtp_port = static_cast<std::uint16_t>(smtp_->starttls_port);
    s.smtp_user = SmtpServer::kUser;
    s.smtp_password = SmtpServer::kPassword;
    s.smtp_from = SmtpServer::kUser;
    s.photographer_name = "Işık Stüdyo";
    settings::save_settings(g.conn(), s);
  }

  void start_server(bool connected = true) {
    server_ = std::make_shared<delivery::DownloadServer>(state().download_secret, services->slot,
                                                         mail::web_verifier(services->slot), 0, db_path.string());
    server_->start();
    for (int i = 0; i < 2000 && !server_->listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(server_->listening());
    // Our server stands in for the program's own; the tunnel reports its address once connected.
    state().download_server->set_listening_for_tests(true);
    connection_up(connected);
  }

  // The customer connection: ready with our server's address, or still connecting.
  void connection_up(bool up) {
    tunnel::TunnelStatus s;
    s.running = true;
    s.ready = up;
    if (up) s.url = fmt::format("http://127.0.0.1:{}", server_->port());
    state().tunnel->set_status_for_tests(s);
  }

  std::unique_ptr<SmtpServer> smtp_;
  std::shared_ptr<delivery::DownloadServer> server_;

 private:
  bool connected_;
};

// The mail servers with the studio's inbox (dovecot) and a WhatsApp relay stub that the
// test scripts, for the tests that run the poller's cycles; free space is plenty.
class InboxAndRelay : public MailServers {
 protected:
  using MailServers::MailServers;

  void SetUp() override {
    delivery::testing::set_free_space(std::uint64_t{1} << 50);
    MailServers::SetUp();
    if (HasFatalFailure()) return;
    imap_.emplace();
    mail::imap::testing::Transport it;
    it.ca_file = imap_->ca_file.string();
    it.connect_timeout_ms = 2000;
    it.command_timeout_ms = 3000;
    mail::imap::testing::set_transport(it);
    relay_.emplace();
    auto g = db->lock();
    settings::AppSettings s = settings::load_settings(g.conn());
    s.imap_host = "127.0.0.1";
    s.imap_port = static_cast<std::uint16_t>(imap_->port);
    s.imap_user = ImapServer::kUser;
    s.imap_password = ImapServer::kPassword;
    s.relay_url = relay_->base();
    s.relay_api_key = "relay-anahtari-9";
    s.whatsapp_phone_id = "telefon-1";
    s.whatsapp_token = "wa-token-8";
    settings::save_settings(g.conn(), s);
  }
  void TearDown() override {
    relay_.reset();
    imap_.reset();
    mail::imap::testing::reset_transport();
    delivery::testing::set_free_space(std::nullopt);
    MailServers::TearDown();
  }

  std::optional<ImapServer> imap_;
  std::optional<RelayStub> relay_;
};

class Engine : public MailServers {
 protected:
  void SetUp() override {
    delivery::testing::set_free_space(std::uint64_t{1} << 50);
    MailServers::SetUp();
    if (HasFatalFailure()) return;
    job_ = make_job("Ayse_Mehmet", kCustomer);
  }
  void TearDown() override {
    // A test that froze the clock and stopped at a failed assertion leaves it running.
    support::clock::testing::reset();
    delivery::testing::set_free_space(std::nullopt);
    MailServers::TearDown();
  }

  // The program stops and starts again over the same database file.
  void restart() {
    server_->shutdown();
    server_.reset();
    bridge.reset();
    app::release_services(*services);
    services.reset();
    db.reset();
    db = std::make_shared<db::DbMutex>(db::Database(db_path.string()));
    services.emplace(app::build_services(db, std::string("0b7e3c1a-2f44-4d5e-9a61-3c2b1d0e9f87")));
    bridge = std::make_unique<app::Bridge>(services->state.clone_for_background(), sink);
    start_server();
  }

  // The verification form sent to our server as a browser sends it.
  RawResponse post_form(const std::string& session, const std::string& code, const std::string& phone) {
    const std::string t =
        support::url::percent_encode(server_->create_verify_token(session, support::clock::unix_now() + 600));
    return post_verification("t=" + t + "&otp=" + code + "&phone=" + phone);
  }

  std::string make_job(const std::string& folder, const std::string& email, const std::string& phone = "+905321234567") {
    const fs::path dir = make_temp_dir("job") / folder;
    fs::create_directories(dir);
    write_file(dir / "IMG_0001.jpg", std::string(2048, 'a'));
    write_file(dir / "IMG_0002.jpg", std::string(4096, 'b'));
    wedding::CreateWeddingInput in;
    in.date = "2025-06-15";
    in.venue = "Grand Otel";
    in.bride_name = std::string("Ayşe");
    in.groom_name = std::string("Mehmet");
    in.email_primary = email;
    in.phone_primary = phone;
    in.folder_path = dir.string();
    auto g = db->lock();
    return wedding::repository::create_wedding(g.conn(), in).id;
  }

  app::CommandReply msg(const std::string& channel, const std::string& sender, const std::string& content) {
    return call("process_inbound_message", json{{"channel", channel}, {"senderId", sender}, {"content", content}});
  }
  nlohmann::ordered_json ok_msg(const std::string& sender, const std::string& content,
                                const std::string& channel = "email") {
    auto r = msg(channel, sender, content);
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
  }

  std::vector<json> mails() { return smtp_->received(); }
  static std::string subject_of(const json& mail) {
    for (const auto& h : mail["headers"])
      if (h[0] == "Subject") return h[1];
    return "";
  }
  // The delivery mails received (they carry the download link).
  std::vector<json> delivery_mails() {
    std::vector<json> out;
    for (const auto& m : mails())
      if (subject_of(m).find("Hazır") != std::string::npos) out.push_back(m);
    return out;
  }
  std::vector<std::string> stored_texts() {
    std::vector<std::string> out;
    auto g = db->lock();
    auto st = g->prepare("SELECT COALESCE(content, '') FROM messages");
    while (st.step()) out.push_back(st.text(0));
    return out;
  }
  std::string session_col(const std::string& id, const std::string& col) {
    auto g = db->lock();
    return g->query_row("SELECT COALESCE(CAST(" + col + " AS TEXT), '') FROM message_sessions WHERE id = ?1",
                        [](db::Statement& s) { return s.text(0); }, id);
  }
  std::int64_t scalar(const std::string& sql) {
    auto g = db->lock();
    return g->query_row(sql, [](db::Statement& s) { return s.int64(0); });
  }
  static std::int64_t scalar_locked(db::Connection& c, const std::string& sql) {
    return c.query_row(sql, [](db::Statement& s) { return s.int64(0); });
  }
  // A conversation of the sender about the job waiting for a known code.
  std::string waiting(const std::string& sender, const std::string& code, const std::string& job,
                      const std::string& channel = "email") {
    std::string sid;
    {
      auto g = db->lock();
      sid = ver::get_or_create_session(g.conn(), channel, sender);
      ver::update_session_state(g.conn(), sid, ver::SessionState::WeddingConfirmed, job);
    }
    ver::store_otp(*db, sid, code);
    return sid;
  }

  std::string job_;
};

}  // namespace vellano::testing
