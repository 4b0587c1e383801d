// ctest-labels: tunnel bridge
//
// A settings save and the tunnel: which saves restart it, and that the restart runs as a
// task of the program's Background and brings a real (fake) tunnel program back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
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
      EXPECT_EQ(state().tunnel->status().message, kRestartText);
      EXPECT_TRUE(state().tunnel->take_restart_request());
    } else {
      EXPECT_EQ(stored().public_download_url, kStoredAddress);
      EXPECT_EQ(sink->count(), events_before);
      EXPECT_EQ(state().tunnel->status().message, shown.message);
      EXPECT_FALSE(state().tunnel->take_restart_request());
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

}  // namespace
}  // namespace vellano::testing
