// ctest-labels: tunnel
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "delivery/server.h"
#include "settings/settings.h"
#include "support/log.h"
#include "support/uuid.h"
#include "tunnel/health.h"
#include "tunnel/programs.h"
#include "tunnel/public_base.h"
#include "tunnel_fixture.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace vellano::testing {
namespace {

using tunnel::LineTrigger;
using tunnel::TunnelProvider;

// Adds two database helpers to the tunnel fixture. The tests stand shell scripts in for the tunnel
// programs, point `cfg` at local HTTP servers and call `apply()` before starting anything. Most of
// the outcomes arrive in the background, so they are polled with `eventually`.
class ProvidersTest : public TunnelFixture {
 protected:
  // Stores a wedding and one delivery for it that already counts as sent, and returns the
  // delivery's id for `link_of`. The wedding has to come first because the delivery row carries
  // its id.
  std::string sent_delivery(const std::string& link) {
    wedding::CreateWeddingInput in;
    in.date = "2024-06-01";
    in.venue = "Hilton";
    in.bride_name = std::string("Ayşe");
    in.groom_name = std::string("Can");
    const std::string id = support::new_uuid_v4();
    // The guard lives until the return, so both inserts happen under one lock.
    auto g = db->lock();
    const auto job = wedding::repository::create_wedding(g.conn(), in).id;
    // Written straight into the table, so the row starts as sent, with an expiry in 2036, without
    // any sending taking place.
    g->execute(
        "INSERT INTO deliveries (id, wedding_id, channel, status, created_at, link_url, zip_size, link_expires_at, "
        "packaging) VALUES (?1, ?2, 'email', 'sent', '2024-01-01T00:00:00+00:00', ?3, 1, '2036-01-01T00:00:00+00:00', "
        "'direct')",
        id, job, link);
    return id;
  }
  // Reads the row afresh under its own lock on each call, so it can be polled while the link is
  // being rewritten.
  std::string link_of(const std::string& id) {
    auto g = db->lock();
    return g->query_row("SELECT link_url FROM deliveries WHERE id = ?1", [](db::Statement& s) { return s.text(0); },
                        id);
  }
};

TEST_F(ProvidersTest, BoreAddressLearntRebasedAndPublished) {
  // Only /health gets the good answer; a probe of another path would see 404 and the tunnel would
  // not turn ready.
  HttpTestServer health([](const RecordedRequest& r) {
    return r.target == "/health" ? health_ok() : HttpTestServer::reply(404, "Not Found", "");
  });
  // Of the three answers only the last is expected to be used: the first is passed over although
  // it is a well-formed address, the second because it is no address at all.
  HttpTestServer doh([](const RecordedRequest&) {
    return HttpTestServer::reply(
        200, "OK", R"({"Status":0,"Answer":[{"data":"195.175.39.40"},{"data":"not-an-ip"},{"data":"127.0.0.1"}]})");
  });
  cfg.doh_url = doh.base() + "/dns-query";
  apply();
  // `exec` puts sleep in the shell's own process, so killing the started program leaves no child
  // behind.
  fake("bore", "echo 'Listening at relay.test:" + std::to_string(health.port()) + "'\nexec sleep 300");
  setting("tunnel_provider", "auto");
  // A link sent out under an earlier address. Publishing must move it to the new base while
  // keeping the /indir?t= part.
  const auto old = sent_delivery("https://old.ngrok-free.app/indir?t=x");

  // The result is an optional error text, so false means that the program was started, not that it
  // failed.
  EXPECT_FALSE(state().tunnel->start_provider(TunnelProvider::Bore, state(), sink));
  const std::string want = "http://127.0.0.1:" + std::to_string(health.port());
  ASSERT_TRUE(eventually([&] { return state().tunnel->status().ready; })) << state().tunnel->status().message;
  EXPECT_TRUE(eventually([&] { return recorded("bore", "argv") == "local\n19847\n--to\n127.0.0.1\n"; }))
      << recorded("bore", "argv");
  EXPECT_EQ(setting("public_download_url"), want);
  // The user's choice stays "auto"; starting bore must not turn it into a fixed provider.
  EXPECT_EQ(setting("tunnel_provider"), "auto");
  const auto st = state().tunnel->status();
  EXPECT_EQ(st.url, want);
  EXPECT_EQ(st.provider, "bore");
  EXPECT_EQ(st.message, tunnel::kReadyText);
  EXPECT_TRUE(state().tunnel->active());
  EXPECT_EQ(state().tunnel->bore_publish_host(), "127.0.0.1");
  EXPECT_FALSE(state().tunnel->bore_isp_blocked());
  // `rfind` with position 0 is a starts-with test. It is polled because the stored links may be
  // rewritten after the status has turned ready.
  ASSERT_TRUE(eventually([&] { return link_of(old).rfind(want + "/indir?t=", 0) == 0; })) << link_of(old);
  // The last event is the ready status with its six keys in order.
  ASSERT_TRUE(eventually([&] {
    // `wait_for` numbers events from 1, so passing the count asks for the latest one.
    const auto n = sink->count();
    if (n == 0) return false;
    auto ev = sink->wait_for(n);
    return ev && ev->second["ready"] == true;
  }));
  const auto ev = sink->wait_for(sink->count());
  EXPECT_EQ(ev->first, "tunnel-status");
  std::vector<std::string> keys;
  for (auto it = ev->second.begin(); it != ev->second.end(); ++it) keys.push_back(it.key());
  // The vector comparison is sensitive to order: adding, dropping or moving a status key fails
  // here.
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "ready", "url", "error", "message", "provider", "server_listening"}));
  // Without an error the key is still sent, with null as its value.
  EXPECT_TRUE(ev->second["error"].is_null());

  // The customer address choice takes it (the program's own server counts as listening).
  state().download_server->set_listening_for_tests(true);
  tunnel::testing::accept_loopback_bases(true);
  // The settings passed in are default ones and cannot hold this run's port, so the address has to
  // come from the state.
  EXPECT_EQ(tunnel::ensure_public_download_url(state(), settings::AppSettings{}), want);
  tunnel::testing::accept_loopback_bases(false);
}

// Checks the line scanners on plain strings, with no program started. A limit message counts only
// for the provider it belongs to.
TEST_F(ProvidersTest, TriggerTable) {
  struct Case {
    TunnelProvider p;
    std::string line;
    LineTrigger want;
  };
  // Matches stand beside near misses. "status=429" is a limit, but 4290ms, v2024.1.429, /429/x and
  // the host abc-429-def are not. In the same way "error code: 1015" counts and a_1015 does not,
  // and 3200 alone means nothing without the ERR_NGROK_ prefix.
  const std::vector<Case> cases = {
      {TunnelProvider::Ngrok, "ERR_NGROK_3200 account limit", LineTrigger::NgrokQuota},
      {TunnelProvider::Ngrok, "you reached its free plan bandwidth", LineTrigger::NgrokQuota},
      {TunnelProvider::Ngrok, "Bandwidth Limit exceeded", LineTrigger::NgrokQuota},
      {TunnelProvider::Ngrok, "port 3200 open", LineTrigger::None},
      {TunnelProvider::Cloudflared, "error 3200 bandwidth limit", LineTrigger::None},
      {TunnelProvider::Bore, "listening at relay.test:3200 bandwidth limit", LineTrigger::None},
      {TunnelProvider::Cloudflared, "429 Too Many Requests", LineTrigger::CloudflareLimit},
      {TunnelProvider::Cloudflared, "status=429", LineTrigger::CloudflareLimit},
      {TunnelProvider::Cloudflared, "error code: 1015", LineTrigger::CloudflareLimit},
      {TunnelProvider::Cloudflared, "failed to unmarshal quickTunnel", LineTrigger::CloudflareLimit},
      {TunnelProvider::Cloudflared, "|  https://abc-429-def.trycloudflare.com  |", LineTrigger::None},
      {TunnelProvider::Cloudflared, "took 4290ms", LineTrigger::None},
      {TunnelProvider::Cloudflared, "v2024.1.429 build", LineTrigger::None},
      {TunnelProvider::Cloudflared, "path /429/x a_1015", LineTrigger::None},
      {TunnelProvider::Bore, "429 Too Many Requests", LineTrigger::None},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnel::line_trigger(c.p, c.line), c.want) << c.line;
  // The address ends before the slash, so the result can be used as a base to which paths are
  // added.
  EXPECT_EQ(tunnel::find_quick_tunnel_address("x https://abc-429-def.trycloudflare.com/ y"),
            "https://abc-429-def.trycloudflare.com");
  // A label in capitals is not taken as an address.
  EXPECT_FALSE(tunnel::find_quick_tunnel_address("https://ABC.trycloudflare.com"));
  // The phrase is matched in any letter case, and the blanks around the address are dropped.
  EXPECT_EQ(tunnel::find_bore_address("LISTENING AT  relay.test:1 "), "relay.test:1");
  // Nothing but blanks after the phrase gives no value, rather than an empty address.
  EXPECT_FALSE(tunnel::find_bore_address("listening at   "));
}

TEST_F(ProvidersTest, CloudflaredLinesPublishOrRestart) {
  HttpTestServer health([](const RecordedRequest&) { return health_ok(); });
  // Makes the scanner look for addresses under quick.test in place of the real domain.
  cfg.quick_tunnel_domain = "quick.test";
  // Entries read host:port:address. The printed address is https without a port, hence 443.
  cfg.resolve = {"abc-429-def.quick.test:443:127.0.0.1"};
  apply();
  // An invalid UTF-8 line first, then a limit line, then an address; the fake exits 0.
  fake("cloudflared",
       "printf 'bad \\377\\376 bytes\\n'\n"
       "echo '429 Too Many Requests https://zzz.quick.test'\n"
       "sleep 0.3\n"
       "echo 'INF |  https://abc-429-def.quick.test  |'\n"
       "sleep 1\nexit 0");
  EXPECT_FALSE(state().tunnel->start_provider(TunnelProvider::Cloudflared, state(), sink));
  // This is the quick tunnel's command line: no token is set, so the local server is named with
  // --url.
  EXPECT_TRUE(eventually([&] {
    return recorded("cloudflared", "argv") == "tunnel\n--loglevel\ninfo\n--no-prechecks\n--url\nhttp://127.0.0.1:19847\n";
  }));
  ASSERT_TRUE(eventually([&] { return state().tunnel->status().ready; }));
  // The address that stands is the one from the later line, not zzz from the rate-limit line.
  EXPECT_EQ(state().tunnel->status().url, "https://abc-429-def.quick.test");
  // The 429 line gave the program up, for the next provider: no fresh cycle.
  EXPECT_EQ(state().tunnel->take_restart_request(), tunnel::TunnelManager::Request::Wake);
  // Giving up is recorded against a program number, so the question names the current one.
  EXPECT_TRUE(state().tunnel->take_given_up(state().tunnel->current_program()));
  EXPECT_EQ(setting("public_download_url"), "https://abc-429-def.quick.test");
  EXPECT_EQ(support::redact_secrets("x"), "x");
}

// The output of a program already dropped (here a rate-limited cloudflared, killed for
// bore) reaches the reader after the next program published: it neither takes bore's
// status nor gives bore up, and its address is not published.
TEST_F(ProvidersTest, ADroppedProgramsLinesChangeNothing) {
  HttpTestServer health([](const RecordedRequest&) { return health_ok(); });
  cfg.quick_tunnel_domain = "quick.test";
  apply();
  // The script prints nothing, so the only cloudflared lines in this test are those passed to
  // `handle_line` below.
  fake("cloudflared", "exec sleep 300");
  fake("bore", "echo 'listening at 127.0.0.1:" + std::to_string(health.port()) + "'\nexec sleep 300");
  ASSERT_FALSE(state().tunnel->start_provider(TunnelProvider::Cloudflared, state(), sink));
  // Kept before bore starts, since `current_program` then moves on to the new number. Zero is
  // ruled out so that the number really names a program.
  const std::uint64_t cloudflared = state().tunnel->current_program();
  ASSERT_NE(cloudflared, 0u);
  ASSERT_FALSE(state().tunnel->start_provider(TunnelProvider::Bore, state(), sink));
  const std::uint64_t bore = state().tunnel->current_program();
  // Different numbers are what lets a late line be told apart from one of the running program.
  EXPECT_NE(bore, cloudflared);
  const std::string address = "http://127.0.0.1:" + std::to_string(health.port());
  ASSERT_TRUE(eventually([&] { return state().tunnel->status().ready; }));
  (void)state().tunnel->take_restart_request();

  // One line would give the program up and the other would publish an address; neither may have an
  // effect under the old number.
  for (const std::string line : {"ERR 429 Too Many Requests", "INF |  https://eski-tunel.quick.test  |"}) {
    SCOPED_TRACE(line);
    // Calling the handler directly fixes the order: bore has already published when the old line
    // arrives.
    tunnel::handle_line(*state().tunnel, state(), sink.get(), TunnelProvider::Cloudflared, cloudflared, line, {});
    const auto st = state().tunnel->status();
    EXPECT_TRUE(st.ready);
    EXPECT_EQ(st.url, address);
    EXPECT_EQ(st.provider, "bore");
    // Any request left from bore's own start was taken before the loop, so one found here could
    // only come from the line just handled.
    EXPECT_EQ(state().tunnel->take_restart_request(), tunnel::TunnelManager::Request::None);
    EXPECT_FALSE(state().tunnel->take_given_up(bore));
    EXPECT_EQ(setting("public_download_url"), address);
  }
  // The same line from bore's own program number is acted on.
  tunnel::handle_line(*state().tunnel, state(), sink.get(), TunnelProvider::Cloudflared, bore,
                      "ERR 429 Too Many Requests", {});
  // Provider and text are the same as in the loop; only the program number differs, so the number
  // decides.
  EXPECT_FALSE(state().tunnel->status().ready);
  EXPECT_EQ(state().tunnel->status().message, tunnel::kRateLimitText);
  EXPECT_TRUE(state().tunnel->take_given_up(bore));
}

TEST_F(ProvidersTest, NamedTunnelTokenOnlyInItsEnvironment) {
  // Shared by the test and the server's handler, which reads it while the test goes on, hence
  // atomic.
  std::atomic<bool> up{false};
  HttpTestServer health([&](const RecordedRequest&) {
    return up ? health_ok() : HttpTestServer::reply(503, "Unavailable", "");
  });
  cfg.resolve = {"indir.studyo.test:" + std::to_string(health.port()) + ":127.0.0.1"};
  apply();
  const std::string token = "eyJhIjoiZ2l6bGktdG9rZW4ifQ==";
  // The script prints its token on purpose, so that the log check below has something to catch.
  // The plain line shows that output reaches the log at all.
  fake("cloudflared", "echo \"token is $TUNNEL_TOKEN\"\necho plain-line\nexec sleep 300");
  setting("tunnel_provider", "cloudflared");
  // A stored token selects the named tunnel, whose address comes from `cloudflared_url` and not
  // from the program's output.
  setting("cloudflared_token", token);
  const std::string address = "http://indir.studyo.test:" + std::to_string(health.port());
  setting("cloudflared_url", address);
  ::setenv("TUNNEL_TOKEN", "from-parent", 1);
  ::setenv("NGROK_AUTHTOKEN", "from-parent-ngrok", 1);

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(state().tunnel->start_provider(TunnelProvider::Cloudflared, state(), sink));
  // The health server still answers 503, so the start succeeds but nothing is published yet.
  EXPECT_EQ(state().tunnel->status().message, tunnel::kNamedNotReadyText);
  EXPECT_TRUE(eventually([&] { return !recorded("cloudflared", "env").empty(); }));
  // The exact comparison also proves that the token is not among the arguments, which process
  // listings show.
  EXPECT_EQ(recorded("cloudflared", "argv"), "tunnel\n--no-autoupdate\nrun\n");
  const std::string env = recorded("cloudflared", "env");
  EXPECT_NE(env.find("TUNNEL_TOKEN=" + token + "\n"), std::string::npos);
  // This text is part of both values set in the parent, so one search covers both variables.
  EXPECT_EQ(env.find("from-parent"), std::string::npos);
  EXPECT_EQ(env.find("NGROK_AUTHTOKEN"), std::string::npos);
  // The address answers later and is published in the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // From here the probe gets a good answer, and the wait begun by the start can publish the
  // address.
  up = true;
  ASSERT_TRUE(eventually([&] { return state().tunnel->status().ready; }));
  EXPECT_EQ(state().tunnel->status().url, address);
  EXPECT_EQ(state().tunnel->status().provider, "cloudflared");
  // Ends the capture, so the checks below cover the output of the named tunnel only.
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[cloudflared] plain-line"), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos) << log;

  // A quick tunnel never gets the token.
  state().tunnel->kill_child();
  setting("cloudflared_token", "");
  // Removes the earlier record; otherwise the wait below would be satisfied at once by the named
  // tunnel's environment.
  std::filesystem::remove(bin / "cloudflared.env");
  EXPECT_FALSE(state().tunnel->start_provider(TunnelProvider::Cloudflared, state(), sink));
  EXPECT_TRUE(eventually([&] { return !recorded("cloudflared", "env").empty(); }));
  // The parent still has TUNNEL_TOKEN set at this point, so the variable must be removed for the
  // child, not merely left unset.
  EXPECT_EQ(recorded("cloudflared", "env").find("TUNNEL_TOKEN"), std::string::npos);
  ::unsetenv("TUNNEL_TOKEN");
  ::unsetenv("NGROK_AUTHTOKEN");
}

TEST_F(ProvidersTest, NgrokPolicyTokenAndApiFilter) {
  // Only the last entry fits: the first is http, and the second forwards to port 8080 instead of
  // 19847.
  HttpTestServer api([](const RecordedRequest&) {
    return HttpTestServer::reply(200, "OK",
                                 R"({"tunnels":[)"
                                 R"({"public_url":"http://plain.ngrok.test","config":{"addr":"http://localhost:19847"}},)"
                                 R"({"public_url":"https://other.ngrok.test","config":{"addr":"http://localhost:8080"}},)"
                                 R"({"public_url":"https://ours.ngrok.test","config":{"addr":"http://localhost:19847"}}]})");
  });
  HttpTestServer health([](const RecordedRequest&) { return health_ok(); });
  cfg.ngrok_api_url = api.base() + "/api/tunnels";
  apply();
  // No address is printed, so it can only be learnt from the API.
  fake("ngrok", "exec sleep 300");
  setting("tunnel_provider", "ngrok");
  setting("ngrok_authtoken", "ngrok-tok-777");
  EXPECT_FALSE(state().tunnel->start_provider(TunnelProvider::Ngrok, state(), sink));
  const auto policy = branding::resolve_app_data_dir() / "ngrok-skip-warning.yml";
  // The size is a literal because the next comparison uses the program's own text and would not
  // notice a change to it.
  EXPECT_EQ(read_file(policy).size(), 138u);
  EXPECT_EQ(read_file(policy), tunnel::ngrok_policy_text());
  EXPECT_TRUE(eventually([&] { return !recorded("ngrok", "env").empty(); }));
  EXPECT_EQ(recorded("ngrok", "argv"), "http\n19847\n--log=stdout\n--traffic-policy-file\n" + policy.string() + "\n");
  // The token travels in the environment; the exact argument list above leaves no room for it.
  EXPECT_NE(recorded("ngrok", "env").find("NGROK_AUTHTOKEN=ngrok-tok-777\n"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return state().tunnel->status().ready; }));
  EXPECT_EQ(state().tunnel->status().url, "https://ours.ngrok.test");
  EXPECT_EQ(state().tunnel->status().provider, "ngrok");
}

TEST_F(ProvidersTest, NgrokWithoutTokenFailsBeforeAnything) {
  fake("ngrok", "exec sleep 300");
  setting("tunnel_provider", "ngrok");
  // With the setting empty and the configuration directory pointed at bin/none, a token from the
  // machine's own setup cannot slip in.
  setting("ngrok_authtoken", "");
  ::setenv("XDG_CONFIG_HOME", (bin / "none").c_str(), 1);
  EXPECT_EQ(state().tunnel->start_provider(TunnelProvider::Ngrok, state(), sink), "ngrok token yok");
  // An empty record means that the script was never run: the token is checked before the launch.
  EXPECT_EQ(recorded("ngrok", "argv"), "");
  auto r = call("start_tunnel");
  EXPECT_FALSE(r.ok);
  // The bridge reports its general text, while `start_provider` names the missing token.
  EXPECT_EQ(r.error, "Tünel başlatılamadı");
}

TEST_F(ProvidersTest, LockedKeyringStillStartsBore) {
  HttpTestServer health([](const RecordedRequest&) { return health_ok(); });
  fake("bore", "exec sleep 300");
  setting("tunnel_provider", "ngrok");
  setting("ngrok_authtoken", "");
  // From here reading a secret fails, which is a different case from a secret that is empty.
  secrets->fail_reads(true);
  ::setenv("XDG_CONFIG_HOME", (bin / "none").c_str(), 1);
  // ngrok's token cannot be read: it counts as absent, nothing to start.
  EXPECT_TRUE(tunnel::provider_order(state()).empty());
  setting("tunnel_provider", "auto");
  const auto order = tunnel::provider_order(state());
  // Stops the test before `order[0]` would read from an empty list.
  ASSERT_FALSE(order.empty());
  EXPECT_FALSE(state().tunnel->start_provider(order[0], state(), sink));
  // The script prints no address, so only the launch is checked, not readiness.
  EXPECT_TRUE(eventually([&] { return !recorded("bore", "argv").empty(); }));
  // A named tunnel whose token cannot be read runs as a quick tunnel.
  fake("cloudflared", "exec sleep 300");
  EXPECT_FALSE(state().tunnel->start_provider(TunnelProvider::Cloudflared, state(), sink));
  // A named tunnel would begin with "tunnel" and "--no-autoupdate", so this prefix is enough to
  // tell the two apart.
  EXPECT_TRUE(eventually([&] { return recorded("cloudflared", "argv").rfind("tunnel\n--loglevel", 0) == 0; }));
  secrets->fail_reads(false);
}

TEST_F(ProvidersTest, InterceptionTable) {
  struct Case {
    std::string answer;
    bool intercepted;
  };
  const std::vector<Case> cases = {
      {HttpTestServer::reply(302, "Found", "", {"Location: http://x.test/LandPage?x=1"}), true},
      {HttpTestServer::reply(302, "Found", "", {"Location: http://195.175.39.40/"}), true},
      {HttpTestServer::reply(302, "Found", "", {"Location: http://elsewhere.test/"}), false},
      {HttpTestServer::reply(400, "Bad Request", ""), true},
      {HttpTestServer::reply(200, "OK", "Vellano OK"), false},
      {HttpTestServer::reply(404, "Not Found", ""), false},
  };
  for (const auto& c : cases) {
    // A new server for each case starts with an empty request list, which the count below relies
    // on.
    HttpTestServer relay([&](const RecordedRequest&) { return c.answer; });
    // Each server has its own port, so the mapping must be renewed and applied on every turn.
    cfg.resolve = {"relay.test:" + std::to_string(relay.port()) + ":127.0.0.1"};
    apply();
    EXPECT_EQ(tunnel::is_isp_intercepted_bore_url("http://relay.test:" + std::to_string(relay.port()) + "/"),
              c.intercepted)
        << c.answer;
    // One request means that the redirect is judged from its header and the probe is not repeated.
    EXPECT_EQ(relay.requests().size(), 1u);
    EXPECT_EQ(relay.requests()[0].target, "/health");
  }
  EXPECT_FALSE(tunnel::is_isp_intercepted_bore_url("http://elsewhere.test:1"));
  cfg.resolve = {"relay.test:" + std::to_string(unused_port()) + ":127.0.0.1"};
  apply();
  EXPECT_FALSE(tunnel::is_isp_intercepted_bore_url("http://relay.test:" + std::to_string(unused_port())));
}

TEST_F(ProvidersTest, RelayRebasingAndDohAnswers) {
  // Captured by reference, so each assignment changes the next reply. It is declared before the
  // server and therefore outlives it.
  std::string answer;
  HttpTestServer doh([&](const RecordedRequest&) { return HttpTestServer::reply(200, "OK", answer); });
  cfg.doh_url = doh.base() + "/q";
  apply();
  // The first address is passed over and the second has text after the number, so the third is the
  // one returned.
  answer = R"({"Answer":[{"data":"195.175.1.2"},{"data":"10.0.0.1; rm -rf"},{"data":"203.0.113.9"}]})";
  EXPECT_EQ(tunnel::resolve_bore_pub_ip_via_doh(), "203.0.113.9");
  EXPECT_EQ(doh.requests().back().target, "/q?name=relay.test&type=A");
  EXPECT_NE(doh.requests().back().head.find("accept: application/dns-json"), std::string::npos);
  answer = R"({"Status":3})";
  EXPECT_FALSE(tunnel::resolve_bore_pub_ip_via_doh());
  answer = R"({"Answer":[{"data":"1.2.3.4"},{"type":1}]})";
  EXPECT_FALSE(tunnel::resolve_bore_pub_ip_via_doh());
  // With no manager passed in, only the scheme is added; host, port and path stay as written.
  EXPECT_EQ(tunnel::prepare_bore_customer_url("Relay.Test:4000/x"), "http://Relay.Test:4000/x");
  state().tunnel->set_bore_publish_host("198.51.100.7");
  // The relay's name is matched in any letter case. Only the host is replaced: port 4000 and /x
  // remain.
  EXPECT_EQ(tunnel::prepare_bore_customer_url("Relay.Test:4000/x", state().tunnel.get()), "http://198.51.100.7:4000/x");
  EXPECT_EQ(tunnel::prepare_bore_customer_url("https://a.test", state().tunnel.get()), "https://a.test");
}

TEST_F(ProvidersTest, CachedAddressCheck) {
  HttpTestServer health([](const RecordedRequest&) { return health_ok(); });
  const std::string gone = "http://127.0.0.1:" + std::to_string(unused_port());
  setting("public_download_url", gone);
  // The address does not answer and is still the stored one, so the setting is emptied.
  tunnel::check_cached_public_url(gone, db);
  EXPECT_EQ(setting("public_download_url"), "");
  setting("public_download_url", health.base());
  // The dead address is no longer the stored one. The check must leave the newer value alone, or a
  // late result would wipe an address published in the meantime.
  tunnel::check_cached_public_url(gone, db);
  EXPECT_EQ(setting("public_download_url"), health.base());
  tunnel::check_cached_public_url(health.base(), db);
  EXPECT_EQ(setting("public_download_url"), health.base());
  // Adoption of a stored address.
  state().tunnel->set_cached_url("https://x.loca.lt");
  EXPECT_FALSE(state().tunnel->status().ready);
  state().tunnel->set_cached_url(gone);
  EXPECT_FALSE(state().tunnel->status().ready);
  state().tunnel->set_cached_url(health.base() + "/");
  // Read without polling: the address has been probed by the time `set_cached_url` returns.
  EXPECT_TRUE(state().tunnel->status().ready);
  // The trailing slash passed in is gone from the adopted address.
  EXPECT_EQ(state().tunnel->status().url, health.base());
  // An adopted address counts as active although this test has started no program.
  EXPECT_TRUE(state().tunnel->active());
}

}  // namespace
}  // namespace vellano::testing
