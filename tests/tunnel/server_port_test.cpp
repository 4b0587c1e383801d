// ctest-labels: tunnel server bridge
//
// The customer server's port held by another program at start-up: what the tunnel's
// status (and so the window's bar) says while the server cannot listen, and that the
// server takes the port and the status turns ready once the other program lets it go.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "app/background.h"
#include "app/run.h"
#include "delivery/server.h"
#include "tunnel/manager.h"
#include "tunnel_fixture.h"

namespace vellano::testing {
namespace {

// Another program listening on a free port of all interfaces, until it is let go.
class PortHolder {
 public:
  PortHolder() {
    pipe_ = ::popen(
        "exec perl -MIO::Socket::INET -e '$s = IO::Socket::INET->new(LocalAddr => \"0.0.0.0\", LocalPort => 0, "
        "Listen => 5) or die $!; $| = 1; print $s->sockport, \" \", $$, \"\\n\"; sleep 600'",
        "r");
    if (!pipe_) return;
    unsigned port = 0;
    int pid = -1;
    if (std::fscanf(pipe_, "%u %d", &port, &pid) == 2) {
      port_ = static_cast<std::uint16_t>(port);
      pid_ = pid;
    }
  }
  ~PortHolder() { release(); }
  std::uint16_t port() const { return port_; }
  void release() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    pid_ = -1;
    if (pipe_) ::pclose(pipe_);
    pipe_ = nullptr;
  }

 private:
  FILE* pipe_ = nullptr;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

class ServerPortTest : public TunnelFixture {
 protected:
  void SetUp() override {
    TunnelFixture::SetUp();
    ::setenv("XDG_CONFIG_HOME", (bin / "none").c_str(), 1);
    // The real server's state, not the fixture's answer.
    tunnel::testing::set_server_listening(std::nullopt);
    delivery::testing::set_bind_retry(std::chrono::milliseconds(100));
  }
  void TearDown() override {
    if (background) {
      background->request_stop();
      EXPECT_TRUE(app::join_for_exit(*background, nullptr));
      background.reset();
    }
    delivery::testing::set_bind_retry(std::chrono::milliseconds(5'000));
    TunnelFixture::TearDown();
  }
  // Whether some event so far, after the first `after`, carried a status for which `pred`
  // holds.
  bool saw(const std::function<bool(const nlohmann::ordered_json&)>& pred, std::size_t after = 0) {
    const auto n = sink->count();
    for (std::size_t i = after + 1; i <= n; ++i) {
      auto ev = sink->wait_for(i);
      if (ev && ev->first == "tunnel-status" && pred(ev->second)) return true;
    }
    return false;
  }

  std::shared_ptr<app::Background> background;
};

// The program starts as it does (the server first, then the window's setup step) with a
// stored address that still answers, while another program holds the server's port: the
// tunnel alone would count as ready, but customers reach nothing. Then the port is let go.
TEST_F(ServerPortTest, NoReadyWhileAnotherProgramHoldsThePortThenReadyOnceItIsFree) {
  PortHolder holder;
  ASSERT_NE(holder.port(), 0) << "perl could not hold a port";
  cfg.port = holder.port();
  apply();
  HttpTestServer health([](const RecordedRequest&) { return health_ok(); });
  setting("tunnel_provider", "auto");
  setting("public_download_url", health.base());

  state::AppState core = state().clone_for_background();
  core.download_server = std::make_shared<delivery::DownloadServer>(core.download_secret, services->slot,
                                                                    delivery::WebVerifier{}, holder.port());
  background = std::make_shared<app::Background>(core.tasks);
  app::route_tunnel_restarts(background, *core.tunnel);
  background->start_server(core);
  app::setup_step(core, std::move(services->watch_receiver), sink, *background);

  const std::string down_text = tunnel::server_down_status_text(holder.port());
  EXPECT_NE(down_text.find(std::to_string(holder.port()) + " numaralı port başka bir program tarafından kullanılıyor"),
            std::string::npos);
  EXPECT_NE(down_text.find("O programı kapatın"), std::string::npos);
  // The stored address is adopted (it answers), yet the status is not ready.
  ASSERT_TRUE(eventually([&] {
    const auto st = call("get_tunnel_status").value;
    return st["url"] == health.base() && st["server_listening"] == false;
  })) << call("get_tunnel_status").value.dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto st = call("get_tunnel_status").value;
  EXPECT_EQ(st["ready"], false);
  EXPECT_EQ(st["server_listening"], false);
  EXPECT_EQ(st["message"], down_text);
  EXPECT_FALSE(core.download_server->listening());
  EXPECT_FALSE(saw([](const auto& s) { return s["ready"] == true; })) << "no event may say ready";

  // The other program goes: the server takes the port, and the window hears that
  // customers are reached.
  const std::size_t before = sink->count();
  holder.release();
  ASSERT_TRUE(eventually([&] { return core.download_server->listening(); }));
  std::string body;
  EXPECT_EQ(run_command("curl -s --max-time 5 http://127.0.0.1:" + std::to_string(holder.port()) + "/health", &body),
            0);
  EXPECT_NE(body.find("Vellano OK"), std::string::npos) << body;
  EXPECT_TRUE(eventually([&] {
    return saw(
        [&](const nlohmann::ordered_json& s) {
          return s["ready"] == true && s["server_listening"] == true && s["url"] == health.base();
        },
        before);
  })) << call("get_tunnel_status").value.dump();
  const auto now = call("get_tunnel_status").value;
  EXPECT_EQ(now["ready"], true);
  EXPECT_EQ(now["server_listening"], true);
  EXPECT_EQ(now["message"], tunnel::kReadyText);
}

// Nothing but the server's own start tells the window once the tunnel is stopped: the
// bar still learns when the server listens.
TEST_F(ServerPortTest, AStoppedTunnelStillShowsTheServersState) {
  PortHolder holder;
  ASSERT_NE(holder.port(), 0) << "perl could not hold a port";
  cfg.port = holder.port();
  apply();
  state::AppState core = state().clone_for_background();
  core.download_server = std::make_shared<delivery::DownloadServer>(core.download_secret, services->slot,
                                                                    delivery::WebVerifier{}, holder.port());
  background = std::make_shared<app::Background>(core.tasks);
  background->start_server(core);
  core.download_server->set_listening_observer([tunnel = core.tunnel, events = sink] { tunnel->emit(events.get()); });
  core.tunnel->stop(nullptr);
  ASSERT_TRUE(eventually([&] { return call("get_tunnel_status").value["server_listening"] == false; }));
  const auto st = call("get_tunnel_status").value;
  EXPECT_EQ(st["message"], tunnel::server_down_status_text(holder.port()));
  EXPECT_EQ(st["running"], false);

  holder.release();
  ASSERT_TRUE(eventually([&] {
    return saw([](const auto& s) { return s["server_listening"] == true && s["message"] == "Durduruldu"; });
  }));
}

}  // namespace
}  // namespace vellano::testing
