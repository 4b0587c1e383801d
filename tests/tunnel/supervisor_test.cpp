// ctest-labels: tunnel
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/background.h"
#include "dashboard/figures.h"
#include "delivery/server.h"
#include "tunnel/programs.h"
#include "tunnel/startup.h"
#include "tunnel/supervisor.h"
#include "tunnel_fixture.h"

namespace vellano::testing {
namespace {

// Runs the tunnel supervisor over fake bore, cloudflared and ngrok scripts and checks it from
// outside: by the manager's status, the events the sink records, the stored settings and how often
// each script was started. A test first arranges scripts, settings and timings, then start() puts
// run_supervisor on its own thread with its future in `running`, while the test thread polls with
// eventually(). The manager is shared by both threads, so it is stopped before anything waits for
// that future. Some tests begin with the start-up maintenance or a restart instead; the supervisor
// these start is not held by `running` and is joined through the manager.
class SupervisorTest : public TunnelFixture {
 protected:
  void SetUp() override {
    TunnelFixture::SetUp();
    ::setenv("XDG_CONFIG_HOME", (bin / "none").c_str(), 1);
  }
  // The order matters: the stop comes first, because a supervisor goes on cycling until told to
  // end and the waits would run out. Tests that never call start() leave `running` without a task,
  // and waiting on such a future is undefined, hence the valid() check. The base fixture goes
  // last, once no thread uses it.
  void TearDown() override {
    state().tunnel->stop(nullptr);
    if (running.valid()) {
      EXPECT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    // A supervisor or address check the start-up maintenance started is waited for here,
    // as the program waits for them before it exits: left to end on its own, its last
    // steps could run under the static destructors.
    EXPECT_TRUE(state().tunnel->join_supervisor_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    TunnelFixture::TearDown();
  }
  // The lambda reads state().tunnel and sink on the new thread, so a test that swaps either must
  // do it before this call. Assigning over a future from std::async blocks until the old task
  // ends; a second start() therefore needs the earlier supervisor stopped first.
  void start() {
    running = std::async(std::launch::async, [this] {
      tunnel::run_supervisor(state().tunnel, state().clone_for_background(), sink);
    });
  }
  // Whether some event so far carried this message.
  bool saw_message(const std::string& text) {
    // Events are numbered from 1. The count is taken once, so the loop asks only for events that
    // have already arrived; a later one is found by the next call, which is why callers waiting
    // for a message wrap this in eventually().
    const auto n = sink->count();
    for (std::size_t i = 1; i <= n; ++i) {
      auto ev = sink->wait_for(i);
      if (ev && ev->second["message"] == text) return true;
    }
    return false;
  }
  std::future<void> running;
};

TEST_F(SupervisorTest, ExitedChildIsAbandonedAndTheCycleFails) {
  // This bore lives for half a second, prints no address and exits with 0: a clean exit before
  // publishing still counts as a failed provider, and the cycle moves on to cloudflared.
  counted("bore", "sleep 0.5\nexit 0");
  counted("cloudflared", "exit 3");
  start();
  ASSERT_TRUE(eventually([&] { return starts("cloudflared") >= 1; }));
  // Still one start when cloudflared's turn has come: within a cycle a provider that exited is not
  // tried again. The second start checked below belongs to the next cycle.
  EXPECT_EQ(starts("bore"), 1);
  ASSERT_TRUE(eventually([&] { return saw_message("Bağlantı kurulamadı, 20 sn sonra tekrar..."); }));
  const auto st = state().tunnel->status();
  // The next cycle begins after the back-off.
  ASSERT_TRUE(eventually([&] { return starts("bore") >= 2; }));
  EXPECT_TRUE(saw_message(tunnel::kConnectingText));
  EXPECT_TRUE(saw_message("Bağlanıyor (bore)..."));
  EXPECT_TRUE(saw_message("Bağlanıyor (cloudflared)..."));
}

TEST_F(SupervisorTest, EmptyOrderShowsTheTokenHint) {
  setting("tunnel_provider", "ngrok");
  // With ngrok chosen and its token empty, no provider is left to try, so the supervisor shows the
  // hint and neither runs nor publishes anything.
  setting("ngrok_authtoken", "");
  start();
  ASSERT_TRUE(eventually([&] { return state().tunnel->status().message == tunnel::kNgrokTokenHint; }));
  EXPECT_FALSE(state().tunnel->status().running);
  EXPECT_FALSE(state().tunnel->status().ready);
}

TEST_F(SupervisorTest, NothingStartsWhileTheServerDoesNotListen) {
  counted("bore", "exec sleep 300");
  tunnel::testing::set_server_listening(false);
  start();
  const std::string text =
      "Müşteri indirme sunucusu çalışmıyor: 19847 numaralı port başka bir program tarafından kullanılıyor. O "
      "programı kapatın; Vellano portu birkaç saniyede bir yeniden dener ve port boşalınca müşteri sunucusu "
      "kendiliğinden açılır.";
  ASSERT_TRUE(eventually([&] { return state().tunnel->status().message == text; }));
  // That nothing starts cannot be polled for, so the supervisor is given 600 ms in which a wrong
  // start would show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(starts("bore"), 0);
  EXPECT_FALSE(state().tunnel->status().running);
  // The same supervisor must notice the change by itself; no restart is requested here.
  tunnel::testing::set_server_listening(true);
  ASSERT_TRUE(eventually([&] { return starts("bore") >= 1; }));
}

TEST_F(SupervisorTest, TheServersOwnStateDecidesWhetherItListens) {
  // Takes away the forced answer, so that server_listening() has to look at the server held by the
  // state it is given.
  tunnel::testing::set_server_listening(std::nullopt);
  state().download_server->set_listening_for_tests(false);
  EXPECT_FALSE(tunnel::server_listening(state()));
  state().download_server->set_listening_for_tests(true);
  EXPECT_TRUE(tunnel::server_listening(state()));
  // A copy, so that dropping the server here leaves the fixture's own state whole. A state without
  // a server counts as not listening.
  state::AppState without = state();
  without.download_server.reset();
  EXPECT_FALSE(tunnel::server_listening(without));
}

TEST_F(SupervisorTest, AdoptedAddressNeedsThreeFailedProbes) {
  std::atomic<bool> healthy{true};
  std::atomic<int> probes{0};
  HttpTestServer health([&](const RecordedRequest&) {
    ++probes;
    return healthy ? health_ok() : HttpTestServer::reply(503, "Unavailable", "");
  });
  counted("bore", "exec sleep 300");
  setting("public_download_url", health.base());
  // Adopting the address makes the status ready with no program running, so from here on only the
  // health probes can tell the supervisor that the address is dead.
  state().tunnel->set_cached_url(health.base());
  ASSERT_TRUE(state().tunnel->status().ready);
  start();
  // Probed while healthy: no reconnect.
  ASSERT_TRUE(eventually([&] { return probes.load() >= 3; }));
  EXPECT_EQ(starts("bore"), 0);
  // Read before the switch to 503. If it is 5, the count must have reached at least 8 when bore
  // starts. A healthy probe that slips in between is counted too, so the check is a lower bound on
  // all probes since this reading.
  const int before = probes.load();
  healthy = false;
  ASSERT_TRUE(eventually([&] { return starts("bore") >= 1; }));
  EXPECT_GE(probes.load() - before, 3);
  // The dead address is emptied before the new program starts, so no link can be built on it while
  // bore has yet to publish.
  EXPECT_EQ(setting("public_download_url"), "");
}

TEST_F(SupervisorTest, KilledBoreChildReconnects) {
  HttpTestServer health([](const RecordedRequest&) { return health_ok(); });
  // The printed port is the health server's, so the address taken from this line answers the probe
  // and the tunnel becomes ready. The exec keeps the shell's pid for the sleep, so a kill of the
  // recorded pid ends the program itself and leaves no sleeping child.
  counted("bore", "echo 'listening at 127.0.0.1:" + std::to_string(health.port()) + "'\nexec sleep 300");
  start();
  ASSERT_TRUE(eventually([&] { return state().tunnel->status().ready; }));
  EXPECT_EQ(state().tunnel->status().provider, "bore");
  ASSERT_EQ(starts("bore"), 1);
  // The program dies behind the manager's back.
  const pid_t pid = std::stoi(recorded("bore", "pid"));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return starts("bore") >= 2; }));
}

TEST_F(SupervisorTest, RestartRequestWithTheAddressGoneReconnectsAtOnce) {
  HttpTestServer health([](const RecordedRequest&) { return health_ok(); });
  counted("bore", "exec sleep 300");
  state().tunnel->set_cached_url(health.base());
  cfg.watch_slices = 200;  // a long watch: only the restart request ends it
  apply();
  start();
  // Lets the supervisor settle into watching the adopted address, so that the request below has to
  // interrupt a watch already under way.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(starts("bore"), 0);
  state().tunnel->restart_with_new_provider(state(), sink);
  ASSERT_TRUE(eventually([&] { return starts("bore") >= 1; }, std::chrono::seconds(3)));
}

TEST_F(SupervisorTest, StopEndsAWaitingSupervisor) {
  counted("bore", "exec sleep 300");
  // This bore never prints an address, so the supervisor would wait a full minute for one. Ending
  // within the two seconds allowed below can then only come from the stop.
  cfg.publish_wait = std::chrono::milliseconds(60'000);
  apply();
  start();
  ASSERT_TRUE(eventually([&] { return starts("bore") >= 1; }));
  auto r = call("stop_tunnel");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["message"], "Durduruldu");
  EXPECT_EQ(r.value["provider"], "bore");
  EXPECT_EQ(running.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_FALSE(state().tunnel->has_child());
}

TEST_F(SupervisorTest, StatusAndToolsCommands) {
  fake("ngrok", "exit 0");
  const auto tools = call("get_tunnel_tools");
  ASSERT_TRUE(tools.ok);
  // Comparing the dumped text fixes the key names and their order as well as the values.
  EXPECT_EQ(tools.value.dump(), R"({"cloudflaredInstalled":false,"ngrokInstalled":true,"boreInstalled":false})");
  const auto st = call("get_tunnel_status");
  ASSERT_TRUE(st.ok);
  EXPECT_EQ(st.value.dump(),
            R"({"running":false,"ready":false,"url":null,"error":null,"message":"Bağlantı başlatılıyor...","provider":null,"server_listening":null})");
}

}  // namespace
}  // namespace vellano::testing

namespace vellano::testing {
namespace {

TEST_F(SupervisorTest, StartupMaintenanceClearsAndAdopts) {
  HttpTestServer health([](const RecordedRequest&) { return health_ok(); });
  counted("bore", "exec sleep 300");
  // An ngrok choice without a token: migrated to auto, and the stored address emptied.
  setting("tunnel_provider", "ngrok");
  setting("ngrok_authtoken", "");
  setting("public_download_url", "https://old.ngrok-free.app");
  auto bg = state().clone_for_background();
  // Joined at once, so the settings can be read below without polling: the migration is done when
  // the call returns. The supervisor it started lives on, which is why bore's start is polled for.
  std::thread([bg, this] { tunnel::run_startup_maintenance(bg.tunnel, bg, sink); }).join();
  EXPECT_EQ(setting("tunnel_provider"), "auto");
  EXPECT_EQ(setting("public_download_url"), "");
  // The supervisor runs: it starts bore.
  ASSERT_TRUE(eventually([&] { return starts("bore") >= 1; }));
}

TEST_F(SupervisorTest, StartupMaintenanceAdoptsAStoredAddress) {
  HttpTestServer health([](const RecordedRequest&) { return health_ok(); });
  fake("bore", "exec sleep 300");
  setting("tunnel_provider", "auto");
  // The stored address answers the probe, so it is taken over as it is: ready when the maintenance
  // returns, and kept in the settings.
  setting("public_download_url", health.base());
  auto bg = state().clone_for_background();
  std::thread([bg, this] { tunnel::run_startup_maintenance(bg.tunnel, bg, sink); }).join();
  EXPECT_EQ(state().tunnel->status().url, health.base());
  EXPECT_TRUE(state().tunnel->status().ready);
  EXPECT_EQ(setting("public_download_url"), health.base());
}

// The purge of conversations that are not customer conversations clears the dashboard
// figures: within the reuse time the next request computes anew.
TEST_F(SupervisorTest, StartupMaintenanceClearsTheDashboardFigures) {
  HttpTestServer health([](const RecordedRequest&) { return health_ok(); });
  fake("bore", "exec sleep 300");
  setting("tunnel_provider", "auto");
  setting("public_download_url", health.base());
  dashboard::invalidate_dashboard_cache();
  // Fills the cache with a zero. The wedding is then inserted by plain SQL, so the 1 expected at
  // the end can only appear if the maintenance dropped the cached figures.
  EXPECT_EQ(dashboard::get_dashboard_stats(*state().db).ready_weddings, 0);
  {
    // The block ends the lock before the maintenance runs, since that works on the same database
    // from another thread.
    auto g = db->lock();
    g->exec(
        "INSERT INTO weddings (id, date, venue, email_primary, phone_primary, status) "
        "VALUES ('j', '2025-06-14', 'Çırağan', 'ayse@example.com', '+905551112233', 'ready')");
    g->exec(
        "INSERT INTO message_sessions (id, channel, sender_id, state, created_at, updated_at) "
        "VALUES ('s', 'email', 'duyuru@example.org', 'IDLE', '2026-01-01T10:00:00+00:00', '2026-01-01T10:00:00+00:00')");
  }
  auto bg = state().clone_for_background();
  std::thread([bg, this] { app::run_startup_maintenance(bg, sink); }).join();
  EXPECT_EQ(count_rows("message_sessions"), 0);
  EXPECT_EQ(dashboard::get_dashboard_stats(*state().db).ready_weddings, 1);
  // The cached figures outlive this test's database, so they are dropped again and a later test
  // does not read this one's wedding.
  dashboard::invalidate_dashboard_cache();
}

}  // namespace
}  // namespace vellano::testing

namespace vellano::testing {
namespace {

// The reason a connection could not be made reaches the window as the status's `error`:
// null while a provider is still being tried, the last provider's reason once every one
// has failed to start.
TEST_F(SupervisorTest, ErrorCarriesTheLastProvidersReason) {
  // A fake cloudflared that passes its first version probe (the provider order) and none
  // after it: the program is gone by the time it is started.
  const std::string vanishing =
      "#!/bin/sh\nif [ -f '" + (bin / "cf.seen").string() + "' ]; then exit 1; fi\ntouch '" +
      (bin / "cf.seen").string() + "'\necho 'cloudflared 1.0'\nexit 0\n";
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"bore missing", [] {}, tunnel::kBoreMissingText},
      {"bore exits", [&] { fake("bore", "echo 'Error: could not connect to relay.test:7835' >&2\nexit 1"); },
       "Error: could not connect to relay.test:7835"},
      {"bore missing, cloudflared exits",
       [&] { fake("cloudflared", "echo 'ok line' >&2\necho 'ERR failed to request quick Tunnel' >&2\nexit 1"); },
       "ERR failed to request quick Tunnel"},
      {"bore exits, cloudflared missing at start",
       [&] {
         // Bore's own reason must not appear in the result: cloudflared fails after it, and the
         // last failure is the one shown.
         fake("bore", "echo 'bore: hata'\nexit 1");
         write_file(bin / "cloudflared", vanishing);
         ::chmod((bin / "cloudflared").c_str(), 0755);
       },
       tunnel::kCloudflaredMissingText},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The marker goes too: with cf.seen left behind, the vanishing cloudflared would fail its very
    // first probe and never enter the provider order.
    for (const char* f : {"bore", "cloudflared", "cf.seen"}) std::filesystem::remove(bin / f);
    // A fresh sink keeps the failure message of the row before from satisfying this row's wait,
    // and a fresh manager starts without the earlier stop. Both are replaced while no supervisor
    // runs, and before start() reads them.
    sink = std::make_shared<RecordingSink>();
    state().tunnel = std::make_shared<tunnel::TunnelManager>();
    row.arrange();
    start();
    ASSERT_TRUE(eventually([&] { return saw_message("Bağlantı kurulamadı, 20 sn sonra tekrar..."); }));
    state().tunnel->stop(nullptr);
    // With the supervisor over, the events scanned below are complete and no thread still uses the
    // sink and manager the next row replaces.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    bool failed_seen = false;
    for (std::size_t i = 1; i <= sink->count(); ++i) {
      const auto ev = sink->wait_for(i);
      ASSERT_TRUE(ev);
      const auto& st = ev->second;
      const std::string message = st["message"];
      if (message == "Bağlantı kurulamadı, 20 sn sonra tekrar...") {
        if (failed_seen) continue;  // a second cycle may have begun meanwhile
        failed_seen = true;
        EXPECT_EQ(st["error"], row.error);
        EXPECT_FALSE(st["running"].get<bool>());
      } else if (!failed_seen) {
        // While providers are still tried (and while connecting) there is no reason yet.
        EXPECT_TRUE(st["error"].is_null()) << message;
      }
    }
    EXPECT_TRUE(failed_seen);
    // Stopping clears it.
    EXPECT_FALSE(state().tunnel->status().error.has_value());
  }
}

TEST_F(SupervisorTest, ErrorIsNullWhenReadyAndClearedByRestart) {
  HttpTestServer health([](const RecordedRequest&) { return health_ok(); });
  fake("cloudflared", "echo 'ERR the first try fails' >&2\nexit 1");
  tunnel::TunnelStatus failed;
  failed.message = "Bağlantı kurulamadı, 20 sn sonra tekrar...";
  failed.error = "ERR the first try fails";
  // Puts an old reason in the status first; without it, the check right after the restart would
  // hold even if the restart cleared nothing.
  state().tunnel->set_status_for_tests(failed);
  // A provider that publishes: ready, and no reason. The restart starts the supervisor
  // that none runs yet.
  fake("bore", "echo 'listening at 127.0.0.1:" + std::to_string(health.port()) + "'\nexec sleep 300");
  ASSERT_TRUE(state().tunnel->restart_with_new_provider(state(), nullptr));
  EXPECT_FALSE(state().tunnel->status().error.has_value());
  ASSERT_TRUE(eventually([&] { return state().tunnel->status().ready; }));
  EXPECT_FALSE(state().tunnel->status().error.has_value());
  EXPECT_EQ(call("get_tunnel_status").value["error"], nullptr);
}

// Under "auto" bore comes first; with bore missing (and its download failing) the start
// falls through to cloudflared, found on PATH.
TEST_F(SupervisorTest, AutoWithBoreMissingStartsCloudflaredFromPath) {
  cfg.cloudflared_candidates = {};
  cfg.bore_candidates = {};
  cfg.ngrok_candidates = {};
  // With every candidate list empty, a program can be found through PATH alone. The fake directory
  // is put in front below, so its cloudflared is found before an installed one.
  cfg.search_path = true;
  apply();
  const char* old = std::getenv("PATH");
  // Copied, because the setenv below may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);
  // The address comes on stderr inside a drawn frame; the status must hold it without the bars and
  // spaces around it.
  fake("cloudflared", "echo 'INF +---------------------------+' >&2\n"
                      "echo 'INF |  https://deneme-tunel.trycloudflare.com  |' >&2\nexec sleep 300");
  setting("tunnel_provider", "auto");
  start();
  // Kept in a variable so that PATH is restored before the assertion, which leaves the test at
  // once when it fails and would pass the changed PATH on to later tests.
  const bool ready = eventually([&] { return state().tunnel->status().ready; });
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(ready);
  const auto st = state().tunnel->status();
  EXPECT_EQ(st.provider, "cloudflared");
  EXPECT_EQ(st.url, "https://deneme-tunel.trycloudflare.com");
  EXPECT_FALSE(st.error.has_value());
  EXPECT_NE(recorded("cloudflared", "argv").find("http://127.0.0.1:19847"), std::string::npos);
  // Shows that bore was really tried before cloudflared, and not left out of the order for being
  // missing.
  EXPECT_TRUE(saw_message("Bağlanıyor (bore)..."));
}

}  // namespace
}  // namespace vellano::testing
