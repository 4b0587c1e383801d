// ctest-labels: tunnel bridge
//
// A settings save and the tunnel: which saves restart it, and that the restart runs as a
// task of the program's Background and brings a real (fake) tunnel program back.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/background.h"
#include "delivery/server.h"
#include "settings/settings.h"
#include "support/error.h"
#include "tunnel/public_base.h"
#include "tunnel/supervisor.h"
#include "tunnel_fixture.h"

namespace vellano::testing {
namespace {

constexpr const char* kStoredAddress = "https://foto.example.com";
constexpr const char* kRestartText = "Yeni sağlayıcıyla bağlanıyor...";

class SaveRestartsTunnel : public TunnelFixture {
 protected:
  void SetUp() override {
    TunnelFixture::SetUp();
    ::setenv("XDG_CONFIG_HOME", (bin / "none").c_str(), 1);
    background = std::make_shared<app::Background>();
    app::route_tunnel_restarts(background, *state().tunnel);
  }
  void TearDown() override {
    state().tunnel->stop(nullptr);
    if (running.valid()) {
      EXPECT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    EXPECT_TRUE(background->stop_and_join(std::chrono::steady_clock::now() + app::Background::kExitDeadline));
    state().tunnel->set_task_starter(nullptr);
    background.reset();
    tunnel::testing::set_tunnel_wait(std::chrono::milliseconds(10'000), std::chrono::milliseconds(1'000));
    TunnelFixture::TearDown();
  }

  settings::AppSettings stored() {
    auto g = db->lock();
    return settings::load_settings(g.conn());
  }
  void store(const settings::AppSettings& s) {
    auto g = db->lock();
    settings::save_settings(g.conn(), s);
  }
  app::CommandReply save(const settings::AppSettings& s) {
    return call("save_settings", nlohmann::json{{"settings", nlohmann::json::parse(settings::to_json(s).dump())}});
  }
  // Ends the tunnel and whatever supervises it, as before a fresh start.
  void end_supervision() {
    if (running.valid()) {
      state().tunnel->stop(nullptr);
      EXPECT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      running = {};
    }
    end_tunnel_supervisor();
  }
  // After the studio's stop: waits until no supervisor is left, as before a "Başlat".
  void wait_supervision_over() {
    if (running.valid()) {
      ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      running = {};
    }
    ASSERT_TRUE(state().tunnel->join_supervisor_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  }
  // The programs started since the log held `before` names.
  std::vector<std::string> started_since(std::size_t before) {
    auto log = start_log();
    return std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(std::min(before, log.size())), log.end());
  }
  // A supervised tunnel with the stored settings: the start-up's supervisor on a fresh
  // manager; later, after a stop, the one a restart starts.
  void supervise() {
    if (state().tunnel->keep_running()) {
      running = std::async(std::launch::async, [this] {
        tunnel::run_supervisor(state().tunnel, state().clone_for_background(), sink);
      });
    } else {
      ASSERT_TRUE(state().tunnel->restart_with_new_provider(state(), sink));
    }
  }
  // The message of the first event after the `before`-th, or none.
  std::optional<std::string> first_message_after(std::size_t before) {
    auto ev = sink->wait_for(before + 1);
    if (!ev) return std::nullopt;
    return ev->second["message"].get<std::string>();
  }

  std::shared_ptr<app::Background> background;
  std::future<void> running;
};

// What the tunnel's status shows when the save comes.
struct Shown {
  bool running;
  std::optional<std::string> provider;
};

struct SaveRow {
  const char* name;
  const char* stored_provider;  // tunnel_provider before the save
  const char* saved_provider;   // tunnel_provider the save stores
  bool token_changed;           // ngrok_authtoken changed too
  Shown status;
  bool restart;
};

// Each row: a stored record, a status, one save; the answer's flag, the address, the
// status the window is sent and what the tunnel manager was asked.
TEST_F(SaveRestartsTunnel, SavesAgainstTheStatus) {
  const std::vector<SaveRow> rows = {
      {"chosen program running, nothing changed", "cloudflared", "cloudflared", false, {true, "cloudflared"}, false},
      {"chosen program named but stopped", "cloudflared", "cloudflared", false, {false, "cloudflared"}, true},
      {"another program running", "bore", "bore", false, {true, "cloudflared"}, true},
      {"no program named", "ngrok", "ngrok", false, {false, std::nullopt}, true},
      {"running, but a tunnel setting changed", "ngrok", "ngrok", true, {true, "ngrok"}, true},
      {"capitals and spaces name the running program", " Bore ", " Bore ", false, {true, "bore"}, false},
      {"chosen program changed", "bore", "ngrok", false, {true, "bore"}, true},
      {"auto, nothing changed", "auto", "auto", false, {false, std::nullopt}, false},
      {"auto, a tunnel setting changed", "auto", "auto", true, {true, "bore"}, true},
      {"none, nothing changed", "none", "none", false, {false, std::nullopt}, false},
      {"none chosen over a running program", "bore", "none", false, {true, "bore"}, true},
      {"an unknown word, nothing changed", "tünel", "tünel", false, {true, "bore"}, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = stored();
    s.tunnel_provider = row.stored_provider;
    s.ngrok_authtoken = "ngrok-eski";
    s.public_download_url = kStoredAddress;
    store(s);
    tunnel::TunnelStatus shown;
    shown.running = row.status.running;
    shown.ready = row.status.running;
    shown.provider = row.status.provider;
    shown.message = "durum " + std::to_string(n++);
    state().tunnel->set_status_for_tests(shown);
    if (row.status.running) hold_live_tunnel_child();
    const std::size_t events_before = sink->count();

    s.tunnel_provider = row.saved_provider;
    if (row.token_changed) s.ngrok_authtoken = "ngrok-yeni";
    s.dark_mode = !s.dark_mode;
    const auto r = save(s);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["workspace_reset"], false);
    EXPECT_EQ(r.value["tunnel_restarted"], row.restart);
    EXPECT_EQ(stored().tunnel_provider, row.saved_provider) << "stored as given";
    if (row.restart) {
      EXPECT_EQ(stored().public_download_url, "");
      auto ev = sink->wait_for(events_before + 1);
      ASSERT_TRUE(ev.has_value());
      EXPECT_EQ(ev->first, "tunnel-status");
      EXPECT_EQ(ev->second["message"], kRestartText);
      EXPECT_EQ(ev->second["running"], true);
      // The restart started a supervisor, none running here; the next row starts clean.
      end_supervision();
    } else {
      EXPECT_EQ(stored().public_download_url, kStoredAddress);
      EXPECT_EQ(sink->count(), events_before);
      EXPECT_EQ(state().tunnel->status().message, shown.message);
      EXPECT_EQ(state().tunnel->take_restart_request(), tunnel::TunnelManager::Request::None);
      state().tunnel->kill_child();
    }
  }
}

// A live tunnel: a save with nothing changed leaves the running program alone; once the
// program has died and the tunnel is down, the same save starts it again, from a task of
// the Background, and the tunnel is ready again.
TEST_F(SaveRestartsTunnel, ASaveBringsADownTunnelBack) {
  HttpTestServer health([](const RecordedRequest&) { return health_ok(); });
  counted("bore", "echo 'listening at 127.0.0.1:" + std::to_string(health.port()) + "'\nexec sleep 300");
  auto s = stored();
  s.tunnel_provider = "bore";
  store(s);
  running = std::async(std::launch::async, [this] {
    tunnel::run_supervisor(state().tunnel, state().clone_for_background(), sink);
  });
  ASSERT_TRUE(eventually([&] { return state().tunnel->status().ready; }));
  ASSERT_EQ(state().tunnel->status().provider, std::optional<std::string>("bore"));
  ASSERT_EQ(starts("bore"), 1);

  s.dark_mode = true;
  auto r = save(s);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["tunnel_restarted"], false);

  // Down: the status no longer shows bore running (as after a cycle that gave up).
  tunnel::TunnelStatus down = state().tunnel->status();
  down.running = false;
  down.ready = false;
  down.message = "Bağlantı kurulamadı";
  state().tunnel->set_status_for_tests(down);
  s.dark_mode = false;
  r = save(s);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["tunnel_restarted"], true);
  EXPECT_TRUE(eventually([&] { return starts("bore") == 2 && state().tunnel->status().ready; }))
      << starts("bore") << " " << state().tunnel->status().message;
  EXPECT_EQ(state().tunnel->status().provider, std::optional<std::string>("bore"));
}

// How the tunnel came to be where it is when the studio saves, with no tunnel setting
// changed.
enum class Before {
  StoppedByTheStudio,
  // The program died; the supervisor noticed and started it again by itself.
  Died,
  FailedToStart,
  RunningAnotherProgram,
  RunningThisOne,
  // Cloudflare's rate limit: cloudflared gives itself up and bore follows in the cycle.
  CloudflaredRateLimited,
  // The same with bore refused too: the cycle fails and the back-off begins.
  RateLimitedAndBoreRefused,
  // "Durdur", "Başlat", then the program dies: it runs under a supervisor all the same.
  StartedAfterAStopThenDied,
};

struct LiveRow {
  const char* name;
  const char* chosen;  // tunnel_provider
  Before before;
  bool restart;
  std::vector<std::string> started_by_save;  // the programs the save starts, in order
};

// Between the first "Bağlanıyor (from)..." and the first "Bağlanıyor (to)..." in
// `messages`, no new cycle began and `text` was shown.
::testing::AssertionResult moved_on_in_the_cycle(const std::vector<std::string>& messages, const std::string& from,
                                                 const std::string& to, const std::string& text) {
  const auto first = std::find(messages.begin(), messages.end(), "Bağlanıyor (" + from + ")...");
  const auto next = std::find(first, messages.end(), "Bağlanıyor (" + to + ")...");
  if (next == messages.end()) return ::testing::AssertionFailure() << from << " was not followed by " << to;
  if (std::find(first, next, tunnel::kConnectingText) != next)
    return ::testing::AssertionFailure() << "a new cycle began before " << to;
  if (std::find(first, next, text) == next) return ::testing::AssertionFailure() << "not shown: " << text;
  return ::testing::AssertionSuccess();
}

// Each row brings a real supervisor over fake programs to a state, then saves: the
// answer's flag, the status the window is sent, and that bore really runs again (or was
// left alone) with its address stored. Programs are counted by the log the fakes write.
// The back-off after a failed cycle and the watch of a live address are long here: only
// the restart ends the one, and a program that died is noticed by its exit, not at the
// end of the other.
TEST_F(SaveRestartsTunnel, ASaveStartsTheChosenProgramWhateverStoppedIt) {
  HttpTestServer health([](const RecordedRequest&) { return health_ok(); });
  const std::string bore_address = "http://127.0.0.1:" + std::to_string(health.port());
  // ngrok's local API answers with the tunnel of the fake ngrok that wrote it, while that
  // program lives (the real API is served by the program itself).
  HttpTestServer ngrok_api([&](const RecordedRequest&) {
    std::ifstream in(bin / "ngrok.api");
    long pid = 0;
    std::string url;
    nlohmann::json tunnels = nlohmann::json::array();
    if (in >> pid >> url && pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0) {
      tunnels.push_back({{"public_url", url}, {"config", {{"addr", "http://localhost:19847"}}}});
    }
    return HttpTestServer::reply(200, "OK", nlohmann::json{{"tunnels", tunnels}}.dump());
  });
  const auto ngrok_address = [](int n) { return "https://tunel-" + std::to_string(n) + ".ngrok.test"; };
  counted("bore", "if [ -f '" + mark("bore.fail") + "' ]; then echo 'bore: sunucuya bağlanılamadı' >&2; exit 1; fi\n" +
                      "echo 'listening at 127.0.0.1:" + std::to_string(health.port()) + "'\nexec sleep 300");
  counted("cloudflared",
          "if [ -f '" + mark("cloudflared.fail") + "' ]; then echo 'cloudflared: giriş yok' >&2; exit 1; fi\n" +
              "if [ -f '" + mark("cloudflared.limit") + "' ]; then\n" +
              "  echo 'ERR failed to request quick Tunnel: 429 Too Many Requests' >&2\n  exec sleep 300\nfi\n" +
              "echo 'INF |  https://baska-tunel.quick.test  |'\nexec sleep 300");
  // The n-th ngrok gives tunel-n once "ngrok.hold" is gone.
  counted("ngrok", "n=$(grep -c . '" + mark("ngrok.starts") + "')\n" +
                       "while [ -f '" + mark("ngrok.hold") + "' ]; do sleep 0.05; done\n" +
                       "echo \"$$ https://tunel-$n.ngrok.test\" > '" + mark("ngrok.api.tmp") + "'\n" +
                       "mv '" + mark("ngrok.api.tmp") + "' '" + mark("ngrok.api") + "'\nexec sleep 300");
  cfg.quick_tunnel_domain = "quick.test";
  cfg.ngrok_api_url = ngrok_api.base() + "/api/tunnels";
  cfg.ngrok_attempts = 300;
  cfg.publish_wait = std::chrono::milliseconds(30'000);
  cfg.backoff_step = std::chrono::milliseconds(1'000);
  cfg.watch_slices = 300;
  cfg.periodic_probe_interval = std::chrono::minutes(10);
  apply();
  auto s = stored();
  s.ngrok_authtoken = "ngrok-jeton";

  const std::vector<LiveRow> rows = {
      {"stopped by the studio", "bore", Before::StoppedByTheStudio, true, {"bore"}},
      {"died", "bore", Before::Died, false, {}},
      {"failed to start", "bore", Before::FailedToStart, true, {"bore"}},
      {"running another program", "bore", Before::RunningAnotherProgram, true, {"bore"}},
      {"running this one", "bore", Before::RunningThisOne, false, {}},
      // The save's fresh cycle starts from the first provider again, and bore follows it.
      {"cloudflared rate-limited", "cloudflared", Before::CloudflaredRateLimited, true, {"cloudflared", "bore"}},
      {"cloudflared rate-limited, bore refused", "cloudflared", Before::RateLimitedAndBoreRefused, true,
       {"cloudflared", "bore"}},
      {"started after a stop, then died", "ngrok", Before::StartedAfterAStopThenDied, false, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    s.tunnel_provider = row.chosen;
    store(s);
    flag("bore.fail", row.before == Before::FailedToStart || row.before == Before::RunningAnotherProgram ||
                          row.before == Before::RateLimitedAndBoreRefused);
    flag("cloudflared.fail", row.before == Before::FailedToStart);
    flag("cloudflared.limit",
         row.before == Before::CloudflaredRateLimited || row.before == Before::RateLimitedAndBoreRefused);
    const std::size_t log_at_start = start_log().size();
    const std::size_t events_at_start = sink->count();
    supervise();
    switch (row.before) {
      case Before::StoppedByTheStudio:
        ASSERT_TRUE(eventually([&] { return state().tunnel->status().ready; }));
        ASSERT_TRUE(call("stop_tunnel").ok);
        wait_supervision_over();
        ASSERT_EQ(state().tunnel->status().message, "Durduruldu");
        break;
      case Before::Died: {
        ASSERT_TRUE(eventually([&] { return state().tunnel->status().ready; }));
        const std::size_t log_at_kill = start_log().size();
        const std::size_t events_at_kill = sink->count();
        ASSERT_EQ(::kill(std::stoi(recorded("bore", "pid")), SIGKILL), 0);
        ASSERT_TRUE(eventually([&] {
          const auto now = state().tunnel->status();
          return started_since(log_at_kill) == std::vector<std::string>{"bore"} && now.ready &&
                 state().tunnel->program_running();
        })) << starts("bore") << " " << state().tunnel->status().message;
        const auto since = messages(events_at_kill);
        EXPECT_NE(std::find(since.begin(), since.end(), tunnel::kConnectingText), since.end());
        break;
      }
      case Before::FailedToStart:
        ASSERT_TRUE(eventually([&] { return state().tunnel->status().message.rfind("Bağlantı kurulamadı", 0) == 0; }));
        ASSERT_FALSE(state().tunnel->status().running);
        break;
      case Before::RunningAnotherProgram:
        ASSERT_TRUE(eventually([&] { return state().tunnel->status().ready; }));
        ASSERT_EQ(state().tunnel->status().provider, std::optional<std::string>("cloudflared"));
        break;
      case Before::RunningThisOne:
        ASSERT_TRUE(eventually([&] { return state().tunnel->status().ready; }));
        break;
      case Before::CloudflaredRateLimited:
        ASSERT_TRUE(eventually([&] { return state().tunnel->status().ready; }));
        EXPECT_EQ(state().tunnel->status().provider, std::optional<std::string>("bore"));
        EXPECT_EQ(setting("public_download_url"), bore_address);
        EXPECT_EQ(started_since(log_at_start), (std::vector<std::string>{"cloudflared", "bore"}));
        EXPECT_TRUE(moved_on_in_the_cycle(messages(events_at_start), "cloudflared", "bore", tunnel::kRateLimitText));
        break;
      case Before::RateLimitedAndBoreRefused: {
        ASSERT_TRUE(eventually([&] { return state().tunnel->status().message.rfind("Bağlantı kurulamadı", 0) == 0; }));
        // In the back-off: cloudflared was started once, then bore, and nothing since.
        EXPECT_EQ(started_since(log_at_start), (std::vector<std::string>{"cloudflared", "bore"}));
        EXPECT_TRUE(moved_on_in_the_cycle(messages(events_at_start), "cloudflared", "bore", tunnel::kRateLimitText));
        EXPECT_EQ(state().tunnel->status().error, std::optional<std::string>("bore: sunucuya bağlanılamadı"));
        break;
      }
      case Before::StartedAfterAStopThenDied: {
        ASSERT_TRUE(eventually([&] { return state().tunnel->status().url == ngrok_address(1); }));
        ASSERT_TRUE(call("stop_tunnel").ok);
        wait_supervision_over();
        ASSERT_EQ(state().tunnel->status().message, "Durduruldu");
        const auto started = call("start_tunnel");
        ASSERT_TRUE(started.ok) << started.error;
        EXPECT_EQ(started.value["running"], true);
        EXPECT_EQ(started.value["url"], nullptr);
        // ngrok publishes: its address poller runs.
        ASSERT_TRUE(eventually([&] {
          const auto now = state().tunnel->status();
          return now.ready && now.url == ngrok_address(2);
        })) << state().tunnel->status().message;
        EXPECT_EQ(setting("public_download_url"), ngrok_address(2));
        // The program dies; the next one waits to publish until the checks below are done.
        flag("ngrok.hold", true);
        ASSERT_EQ(::kill(std::stoi(recorded("ngrok", "pid")), SIGKILL), 0);
        ASSERT_TRUE(eventually([&] { return starts("ngrok") == 3; }));
        const auto down = state().tunnel->status();
        EXPECT_FALSE(down.ready);
        EXPECT_TRUE(down.running);
        EXPECT_EQ(down.url, std::nullopt);
        EXPECT_EQ(setting("public_download_url"), "");
        // No link is built on the dead program's address.
        state().download_server->set_listening_for_tests(true);
        tunnel::testing::set_tunnel_wait(std::chrono::milliseconds(200), std::chrono::milliseconds(50));
        try {
          const std::string base = tunnel::ensure_public_download_url(state(), stored());
          ADD_FAILURE() << "a link base was given: " << base;
        } catch (const support::Error& e) {
          EXPECT_STREQ(e.what(), tunnel::kTunnelNotReadyText);
        }
        flag("ngrok.hold", false);
        ASSERT_TRUE(eventually([&] {
          const auto now = state().tunnel->status();
          return now.ready && now.url == ngrok_address(3);
        })) << state().tunnel->status().message;
        EXPECT_EQ(setting("public_download_url"), ngrok_address(3));
        EXPECT_EQ(starts("ngrok"), 3);
        break;
      }
    }
    flag("bore.fail", false);
    flag("cloudflared.fail", false);
    const std::size_t log_at_save = start_log().size();
    const tunnel::TunnelStatus shown = state().tunnel->status();
    const std::string address = setting("public_download_url");
    const std::size_t events_before = sink->count();

    // The window sends the record as it reads it now.
    s.public_download_url = address;
    s.dark_mode = !s.dark_mode;
    const auto r = save(s);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["tunnel_restarted"], row.restart);
    if (row.restart) {
      EXPECT_EQ(first_message_after(events_before), std::optional<std::string>(kRestartText));
      // The programs of the fresh cycle, and bore runs again with its address published
      // and stored.
      EXPECT_TRUE(eventually([&] {
        const auto now = state().tunnel->status();
        return started_since(log_at_save) == row.started_by_save && now.ready && now.url == bore_address &&
               now.provider == std::optional<std::string>("bore") && state().tunnel->program_running();
      })) << starts("bore") << " " << state().tunnel->status().message;
      EXPECT_EQ(setting("public_download_url"), bore_address);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(sink->count(), events_before);
      EXPECT_EQ(started_since(log_at_save), std::vector<std::string>{});
      EXPECT_EQ(state().tunnel->status().message, shown.message);
      EXPECT_EQ(setting("public_download_url"), address);
    }
    flag("cloudflared.limit", false);
    end_supervision();
  }

  // Once the program is ending no restart is under way: the answer says so and the
  // stored address stays.
  setting("public_download_url", bore_address);
  background->request_stop();
  s.public_download_url = bore_address;
  s.tunnel_provider = "ngrok";
  const auto r = save(s);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["tunnel_restarted"], false);
  EXPECT_EQ(setting("public_download_url"), bore_address);
}

}  // namespace
}  // namespace vellano::testing
