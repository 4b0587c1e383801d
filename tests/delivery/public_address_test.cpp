// ctest-labels: delivery
#include "mail/services.h"
#include "tunnel/public_base.h"

#include <nlohmann/json.hpp>

#include "activity/activity.h"
#include "db/time.h"
#include "delivery/delivery_fixture.h"
#include "delivery/links.h"
#include "delivery/server.h"
#include "settings/store.h"
#include "support/http_test_server.h"
#include "tunnel/health.h"
#include "tunnel/manager.h"

namespace {

namespace delivery = vellano::delivery;
namespace tunnel = vellano::tunnel;
using vellano::testing::HttpTestServer;
using vellano::testing::RecordedRequest;

std::string healthy(const RecordedRequest&) { return HttpTestServer::reply(200, "OK", "Vellano OK\n"); }

class PublicAddress : public vellano::testing::DeliveryFixture {
 protected:
  void SetUp() override {
    DeliveryFixture::SetUp();
    tunnel::testing::accept_loopback_bases(true);
    tunnel::testing::set_tunnel_wait(std::chrono::milliseconds(300), std::chrono::milliseconds(50));
    // The program's own server answers, or not, on a port of its own.
    self_port(vellano::testing::unused_port());
  }
  void TearDown() override {
    tunnel::testing::accept_loopback_bases(false);
    tunnel::testing::set_tunnel_wait(std::chrono::seconds(10), std::chrono::seconds(1));
    DeliveryFixture::TearDown();
  }
  void self_port(int port) {
    state().download_server = std::make_shared<delivery::DownloadServer>(
        state().download_secret, services_->slot, vellano::mail::web_verifier(services_->slot),
        static_cast<std::uint16_t>(port));
    // The listener on that port, when a test starts one, stands in for the program's own.
    state().download_server->set_listening_for_tests(true);
  }
  void tunnel_status(bool running, bool ready, std::optional<std::string> url) {
    tunnel::TunnelStatus s;
    s.running = running;
    s.ready = ready;
    s.url = std::move(url);
    state().tunnel->set_status_for_tests(s);
  }
  void store(const std::string& raw) {
    auto g = db().lock();
    vellano::settings::store::set_setting(g.conn(), "public_download_url", raw);
  }
  std::string stored() {
    auto g = db().lock();
    return vellano::settings::store::get_setting(g.conn(), "public_download_url").value_or("(yok)");
  }
  std::string choose(const std::string& stored_setting) {
    vellano::settings::AppSettings s;
    s.public_download_url = stored_setting;
    try {
      return tunnel::ensure_public_download_url(state(), s);
    } catch (const std::exception& e) {
      return std::string("HATA: ") + e.what();
    }
  }
  static std::string dead() { return "http://127.0.0.1:" + std::to_string(vellano::testing::unused_port()); }
};

TEST_F(PublicAddress, TunnelOffRefusesAtOnce) {
  tunnel_status(false, false, std::string("http://x.example"));
  EXPECT_EQ(choose("https://y.example"), std::string("HATA: ") + tunnel::kTunnelOffText);
}

TEST_F(PublicAddress, HealthyTunnelAddressIsTakenNormalised) {
  HttpTestServer health(healthy);
  tunnel_status(true, false, "  " + health.base() + "/indir/ ");
  EXPECT_EQ(choose(""), health.base());
  ASSERT_FALSE(health.requests().empty());
  EXPECT_EQ(health.requests()[0].target, "/health");
}

TEST_F(PublicAddress, FailingStoredAddressIsClearedAndNotReturnedBySelfCheck) {
  HttpTestServer self(healthy);
  self_port(self.port());
  const std::string gone = dead();
  store(gone);
  tunnel_status(true, false, std::nullopt);
  // The self-check passes, yet the stored address that just failed is not handed out.
  EXPECT_EQ(choose(gone), std::string("HATA: ") + tunnel::kTunnelNotReadyText);
  EXPECT_EQ(stored(), "");
  EXPECT_FALSE(self.requests().empty());
}

TEST_F(PublicAddress, StoredAddressInAnotherFormIsNotCleared) {
  const std::string gone = dead();
  store(gone + "/");
  tunnel_status(true, false, std::nullopt);
  EXPECT_EQ(choose(gone), std::string("HATA: ") + tunnel::kTunnelNotReadyText);
  EXPECT_EQ(stored(), gone + "/");
}

TEST_F(PublicAddress, SelfCheckReturnsTheTunnelAddressUnchecked) {
  HttpTestServer self(healthy);
  self_port(self.port());
  const std::string gone = dead();
  tunnel_status(true, false, gone);
  EXPECT_EQ(choose(""), gone);
}

TEST_F(PublicAddress, ReadyTunnelFailingItsCheckIsStillReturned) {
  const std::string gone = dead();
  tunnel_status(true, true, gone);
  EXPECT_EQ(choose(""), gone);
}

TEST_F(PublicAddress, RefusalTextsAfterTheWait) {
  const std::string gone = dead();
  tunnel_status(true, false, gone);
  EXPECT_EQ(choose(""), std::string("HATA: ") + tunnel::kTunnelNotReadyText);
  // Ready, but only with an address no customer could use.
  tunnel_status(true, true, std::string("http://localhost:19847"));
  EXPECT_EQ(choose(""), std::string("HATA: ") + tunnel::kUnreachableText);
}

TEST_F(PublicAddress, WithTheSwitchOffLoopbackIsRefusedEverywhere) {
  tunnel::testing::accept_loopback_bases(false);
  HttpTestServer health(healthy);
  HttpTestServer self(healthy);
  self_port(self.port());
  store(health.base());
  tunnel_status(true, true, health.base());
  EXPECT_EQ(choose(health.base()), std::string("HATA: ") + tunnel::kUnreachableText);
  EXPECT_TRUE(health.requests().empty());
  EXPECT_EQ(stored(), health.base());
}

TEST(CustomerBase, FilterTable) {
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {"ftp://x.example", false},
      {"x.example", false},
      {"http://localhost:8080", false},
      {"http://app.localhost", false},
      {"http://127.0.0.1:19847", false},
      {"http://127.1.2.3", false},
      {"http://0.0.0.0:19847", false},
      {"http://[::1]:8080", false},
      {"https://abc.loca.lt", false},
      {"https://x.localtunnel.me", false},
      {"https://ABC.LOCA.LT", false},
      {"http://192.168.1.5:19847", true},
      {"http://10.0.0.2", true},
      {"https://a.trycloudflare.com", true},
      {"http://bore.pub:43210", true},
  };
  for (const auto& [base, ok] : cases) EXPECT_EQ(tunnel::is_usable_customer_base(base), ok) << base;
}

TEST(TunnelHealth, CheckTable) {
  // Each path of the server answers as the table below says.
  HttpTestServer server([](const RecordedRequest& r) {
    const std::string& t = r.target;
    if (t == "/ok/health") return HttpTestServer::reply(200, "OK", "Vellano OK\n");
    if (t == "/old/health") return HttpTestServer::reply(200, "OK", "<p>Ostrevane OK</p>");
    if (t == "/lower/health") return HttpTestServer::reply(200, "OK", "vellano ok");
    if (t == "/down/health") return HttpTestServer::reply(503, "Service Unavailable", "Vellano OK");
    if (t == "/r3/health") return HttpTestServer::reply(302, "Found", "", {"Location: /r3/a"});
    if (t == "/r3/a") return HttpTestServer::reply(302, "Found", "", {"Location: /r3/b"});
    if (t == "/r3/b") return HttpTestServer::reply(302, "Found", "", {"Location: /ok/health"});
    if (t == "/r4/health") return HttpTestServer::reply(302, "Found", "", {"Location: /r3/health"});
    return HttpTestServer::reply(404, "Not Found", "Vellano OK");
  });
  const std::string b = server.base();
  const std::pair<std::string, bool> cases[] = {
      {b + "/ok", true},
      {b + "/ok///", true},
      {" " + b + "/ok/ \n", true},
      {b + "/old", true},
      {b + "/lower", false},
      {b + "/down", false},
      {b + "/r3", true},
      {b + "/r4", false},
      {b + "/missing", false},
      {"http://127.0.0.1:" + std::to_string(vellano::testing::unused_port()), false},
  };
  for (const auto& [address, ok] : cases) EXPECT_EQ(tunnel::verify_tunnel_health(address), ok) << address;
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.target.find("//"), std::string::npos) << r.target;
  }
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests[0].head.find("Bypass-Tunnel-Reminder: true"), std::string::npos) << requests[0].head;
  EXPECT_NE(requests[0].head.find("ngrok-skip-browser-warning: true"), std::string::npos);

  // A localtunnel address fails every check without a request.
  const auto before = server.requests().size();
  EXPECT_FALSE(tunnel::is_customer_tunnel("https://x.LOCA.lt"));
  EXPECT_FALSE(tunnel::verify_tunnel_health(b + "/ok?h=x.loca.lt"));
  EXPECT_FALSE(tunnel::verify_customer_tunnel_health(b + "/ok?h=localtunnel.me"));
  EXPECT_EQ(server.requests().size(), before);
  EXPECT_TRUE(tunnel::is_customer_tunnel(""));
  EXPECT_TRUE(tunnel::verify_customer_tunnel_health(b + "/ok"));
}

class Links : public vellano::testing::DeliveryFixture {
 protected:
  void SetUp() override {
    DeliveryFixture::SetUp();
    job_ = make_job();
  }
  std::string sent(const std::string& link, std::optional<std::int64_t> size = std::nullopt,
                   std::optional<std::string> expires = std::nullopt, const std::string& status = "sent") {
    const std::string id = vellano::support::new_uuid_v4();
    auto g = db().lock();
    g->execute(
        "INSERT INTO deliveries (id, wedding_id, channel, status, created_at, link_url, zip_size, link_expires_at, "
        "packaging, reminder_sent_at) VALUES (?1, ?2, 'email', ?3, '2024-01-01T00:00:00+00:00', ?4, ?5, ?6, "
        "'direct', '2024-01-02T00:00:00+00:00')",
        id, job_, status, link, size, expires);
    return id;
  }
  std::string token_of(const std::string& link) {
    const auto a = link.find("?t=") + 3;
    std::string t = link.substr(a, link.find('&', a) - a);
    std::string out;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '%') {
        out.push_back(static_cast<char>(std::stoi(t.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(t[i]);
      }
    }
    return out;
  }
  std::string job_;
};

TEST_F(Links, RefreshGivesTheLifetimeOfTheSize) {
  const auto id = sent("https://old.ngrok-free.app/indir?t=x", 25 * delivery::kGiB);
  const auto d = delivery::refresh_delivery_link(state(), id, "https://yeni.example/");
  ASSERT_TRUE(d.link_url);
  EXPECT_EQ(d.link_url->rfind("https://yeni.example/indir?t=", 0), 0u);
  EXPECT_EQ(delivery::expiry_days_for_delivery(d), 21);
  EXPECT_EQ(d.reminder_sent_at, "2024-01-02T00:00:00+00:00");
  EXPECT_EQ(state().download_server->verify_token(token_of(*d.link_url)), id);
  auto g = db().lock();
  const auto log = vellano::activity::list_activity_log(g.conn(), 5);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].event_type, "link_refreshed");
  EXPECT_EQ(log[0].message, "İndirme linki yenilendi (21 gün)");
}

TEST_F(Links, RefreshRefusesDeliveriesNotSent) {
  const auto id = sent("https://a/indir?t=x", 1, std::nullopt, "failed");
  try {
    delivery::refresh_delivery_link(state(), id, "https://b");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), delivery::kRefreshNotSentText);
  }
  EXPECT_THROW(delivery::refresh_delivery_link(state(), "yok", "https://b"), vellano::db::NoRowsError);
}

TEST_F(Links, BulkMoveKeepsStoredExpiriesAndSkipsExpiredLinks) {
  auto at = [](int hours) {
    const auto t = vellano::support::clock::now() + std::chrono::hours(hours);
    return vellano::db::format_iso(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(), 0);
  };
  const std::string base = "https://yeni.trycloudflare.com";
  const auto ngrok = sent("https://abc.ngrok-free.app/indir?t=1", 1, at(48));
  const auto current = sent(base + "/indir?t=2", 1, at(48));
  const auto expired = sent("https://abc.ngrok-free.app/indir?t=3", 1, at(-1));
  const auto unreadable = sent("https://abc.loca.lt/indir?t=4", 6 * delivery::kGiB, std::string("yarın"));
  const auto failed = sent("https://abc.ngrok-free.app/indir?t=5", 1, at(48), "failed");

  EXPECT_EQ(delivery::refresh_all_stale_delivery_links(state(), "  "), 0u);
  EXPECT_EQ(delivery::refresh_all_stale_delivery_links(state(), base + "/"), 2u);

  const auto moved = get(ngrok);
  EXPECT_EQ(moved.link_url->rfind(base + "/indir?t=", 0), 0u);
  EXPECT_EQ(moved.link_expires_at, at(48));
  const std::string token = token_of(*moved.link_url);
  EXPECT_EQ(state().download_server->verify_token(token), ngrok);
  vellano::support::clock::testing::advance(std::chrono::hours(48) + std::chrono::seconds(1));
  EXPECT_FALSE(state().download_server->verify_token(token).has_value());

  EXPECT_EQ(get(current).link_url, base + "/indir?t=2");
  EXPECT_EQ(get(expired).link_url, "https://abc.ngrok-free.app/indir?t=3");
  EXPECT_EQ(get(unreadable).link_url->rfind(base + "/indir?t=", 0), 0u);
  // 14 days from the move, of which two days and a second are gone: 12 days begun.
  EXPECT_EQ(delivery::expiry_days_for_delivery(get(unreadable)), 12);
  EXPECT_EQ(get(failed).link_url, "https://abc.ngrok-free.app/indir?t=5");
}

TEST(StaleLinks, Table) {
  struct Case {
    const char* link;
    const char* base;
    bool stale;
  };
  const Case cases[] = {
      {"   ", "https://a.example", true},
      {"https://x.ngrok-free.app/indir?t=1", "https://x.ngrok-free.app", true},
      {"https://x.LOCA.LT/indir?t=1", "", true},
      {"https://x.localtunnel.me/indir?t=1", "", true},
      {"http://bore.pub:4000/indir?t=1", "https://a.example", true},
      {"http://bore.pub:4000/indir?t=1", "http://bore.pub:4000", false},
      {"http://relay:43210/indir?t=1", "http://relay:4321", true},
      {"http://relay:4321/indir?t=1", "http://relay:4321", false},
      {" https://a.example/indir?t=1 ", "https://a.example", false},
      {"https://A.example/indir?t=1", "https://a.example", true},
      {"https://a.example/indir?t=1", "", false},
      // Every link carries the ngrok bypass pair in its query; that alone is no move.
      {"https://a.example/indir?t=1&ngrok-skip-browser-warning=1", "https://a.example", false},
      {"https://a.example/indir?t=loca.lt", "https://a.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(delivery::is_stale_link(c.link, c.base), c.stale) << c.link << " " << c.base;
}

}  // namespace
