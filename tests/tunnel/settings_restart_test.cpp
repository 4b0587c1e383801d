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
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/background.h"
#include "settings/settings.h"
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
  int starts(const std::string& name) {
    const std::string t = recorded(name, "starts");
    return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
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
      EXPECT_FALSE(state().tunnel->take_restart_request());
      state().tunnel->kill_child();
    }
  }
}

// A live tunnel: a save with nothing changed leaves the running program alone; once the
// program has died and the tunnel is down, the same save starts it again, from a task of
// the Background, and the tunnel is ready again.
TEST_F(SaveRestartsTunnel, ASaveBringsADownTunnelBack) {
  HttpTestServer health([](const RecordedRequest&) { return health_ok(); });
  const std::string listening = "echo 'listening at 127.0.0.1:" + std::to_string(health.port()) + "'\n";
  fake("bore", "echo start >> '" + (bin / "bore.starts").string() + "'\n" + listening + "exec sleep 300");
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

// How the tunnel came to be where it is when the studio saves, with bore chosen and no
// tunnel setting changed.
enum class Before { StoppedByTheStudio, Died, FailedToStart, RunningAnotherProgram, RunningThisOne };

struct LiveRow {
  const char* name;
  Before before;
  bool restart;
};

// Each row brings a real supervisor over fake programs to a state, then saves: the
// answer's flag, the status the window is sent, and that bore really runs again (or was
// left alone) with its address stored. The back-off after a failed cycle is long here:
// only the restart can end it within the test's wait.
TEST_F(SaveRestartsTunnel, ASaveStartsTheChosenProgramWhateverStoppedIt) {
  HttpTestServer health([](const RecordedRequest&) { return health_ok(); });
  const std::string bore_address = "http://127.0.0.1:" + std::to_string(health.port());
  const auto mark = [&](const std::string& name) { return (bin / name).string(); };
  fake("bore", "echo start >> '" + mark("bore.starts") + "'\necho $$ > '" + mark("bore.pid") + "'\n" +
                   "if [ -f '" + mark("bore.fail") + "' ]; then echo 'bore: sunucuya bağlanılamadı' >&2; exit 1; fi\n" +
                   "echo 'listening at 127.0.0.1:" + std::to_string(health.port()) + "'\nexec sleep 300");
  fake("cloudflared", "echo start >> '" + mark("cloudflared.starts") + "'\n" + "if [ -f '" +
                          mark("cloudflared.fail") + "' ]; then echo 'cloudflared: giriş yok' >&2; exit 1; fi\n" +
                          "echo 'INF |  https://baska-tunel.quick.test  |'\nexec sleep 300");
  cfg.quick_tunnel_domain = "quick.test";
  cfg.backoff_step = std::chrono::milliseconds(1'000);
  // A long watch: a program that died is noticed by the save, not by the watch first.
  cfg.watch_slices = 100;
  apply();
  auto fail = [&](const std::string& name, bool on) {
    if (on) {
      write_file(bin / (name + ".fail"), "");
    } else {
      std::filesystem::remove(bin / (name + ".fail"));
    }
  };
  auto s = stored();
  s.tunnel_provider = "bore";
  store(s);

  const std::vector<LiveRow> rows = {
      {"stopped by the studio", Before::StoppedByTheStudio, true},
      {"died", Before::Died, true},
      {"failed to start", Before::FailedToStart, true},
      {"running another program", Before::RunningAnotherProgram, true},
      {"running this one", Before::RunningThisOne, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fail("bore", row.before == Before::FailedToStart || row.before == Before::RunningAnotherProgram);
    fail("cloudflared", row.before == Before::FailedToStart);
    supervise();
    switch (row.before) {
      case Before::StoppedByTheStudio:
        ASSERT_TRUE(eventually([&] { return state().tunnel->status().ready; }));
        ASSERT_TRUE(call("stop_tunnel").ok);
        ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        running = {};
        ASSERT_EQ(state().tunnel->status().message, "Durduruldu");
        break;
      case Before::Died: {
        ASSERT_TRUE(eventually([&] { return state().tunnel->status().ready; }));
        ASSERT_EQ(::kill(std::stoi(recorded("bore", "pid")), SIGKILL), 0);
        ASSERT_TRUE(eventually([&] { return !state().tunnel->program_running(); }));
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
    }
    fail("bore", false);
    fail("cloudflared", false);
    const int bore_starts = starts("bore");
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
      // Bore runs again, with its address published and stored.
      EXPECT_TRUE(eventually([&] {
        const auto now = state().tunnel->status();
        return starts("bore") == bore_starts + 1 && now.ready && now.url == bore_address &&
               now.provider == std::optional<std::string>("bore") && state().tunnel->program_running();
      })) << starts("bore") << " " << state().tunnel->status().message;
      EXPECT_EQ(setting("public_download_url"), bore_address);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(sink->count(), events_before);
      EXPECT_EQ(starts("bore"), bore_starts);
      EXPECT_EQ(state().tunnel->status().message, shown.message);
      EXPECT_EQ(setting("public_download_url"), address);
    }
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
