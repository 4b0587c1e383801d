// ctest-labels: bridge tunnel
//
// The core's loops all started as start-up starts them, then ended by the program's one
// stop: each thread must be joined before the exit's own deadline, so the program ends
// in order and never needs to cut itself short.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <string>

#include "app/background.h"
#include "app/run.h"
#include "delivery/server.h"
#include "mail/poller.h"
#include "mail/services.h"
#include "tunnel/supervisor.h"
#include "tunnel/tunnel_fixture.h"

namespace vellano::testing {
namespace {

bool process_gone(pid_t pid) {
  // Reaped children are unknown to waitpid and to kill.
  int st = 0;
  return ::waitpid(pid, &st, WNOHANG) < 0 && ::kill(pid, 0) != 0;
}

class ShutdownTest : public TunnelFixture {};

TEST_F(ShutdownTest, TheOneStopEndsEveryLoopAndEachThreadIsJoined) {
  // A tunnel program that starts and then stays, saying nothing: the supervisor is left
  // waiting for its address when the stop comes.
  const auto pid_file = bin / "bore.pid";
  fake("bore", "echo $$ > '" + pid_file.string() + "'\nexec sleep 300");
  const int cycles_before = mail::poller::testing::cycles_begun();

  // The state as start-up builds it, its customer server on a free port.
  state::AppState core = state().clone_for_background();
  core.download_server = std::make_shared<delivery::DownloadServer>(core.download_secret, services->slot,
                                                                 mail::web_verifier(services->slot), 0);
  auto background = std::make_unique<app::Background>();
  background->start_server(core);
  background->start_poller(core.clone_for_background());
  app::setup_step(core, std::move(services->watch_receiver), sink, *background);
  app::Bridge commands(core.clone_for_background(), sink, 2, {}, background->token());

  // Every loop is at work.
  ASSERT_TRUE(eventually([&] { return core.download_server->listening(); }));
  ASSERT_TRUE(eventually([&] { return mail::poller::testing::cycles_begun() > cycles_before; }));
  ASSERT_TRUE(eventually([&] { return !recorded("bore", "pid").empty(); }));
  const pid_t child = std::stoi(recorded("bore", "pid"));
  ASSERT_GT(child, 0);
  EXPECT_TRUE(state().tunnel->supervisor_joinable());
  EXPECT_TRUE(core.download_server->thread_joinable());
  EXPECT_TRUE(background->any_joinable());
  EXPECT_FALSE(process_gone(child));

  background->request_stop();
  // The exit's wait, with the exit's deadline: everything ended and was joined.
  ASSERT_TRUE(app::join_for_exit(*background, &commands));
  EXPECT_FALSE(background->any_joinable());
  EXPECT_FALSE(core.download_server->thread_joinable());
  EXPECT_FALSE(core.download_server->listening());
  EXPECT_FALSE(state().tunnel->supervisor_joinable());
  // The supervisor killed and reaped the program on its way out.
  EXPECT_TRUE(eventually([&] { return process_gone(child); }));
  EXPECT_FALSE(commands.pool().submit([] {}));
  background.reset();
}

TEST_F(ShutdownTest, LoopsStartedAfterTheStopEndAtOnce) {
  state::AppState core = state().clone_for_background();
  core.download_server = std::make_shared<delivery::DownloadServer>(core.download_secret, services->slot,
                                                                 mail::web_verifier(services->slot), 0);
  app::Background background;
  background.request_stop();
  background.start_server(core);
  background.start_poller(core.clone_for_background());
  app::setup_step(core, std::move(services->watch_receiver), sink, background);
  ASSERT_TRUE(app::join_for_exit(background, nullptr));
  EXPECT_FALSE(background.any_joinable());
  // Stopped before it began, the tunnel maintenance started no supervisor.
  EXPECT_FALSE(state().tunnel->supervisor_joinable());
  EXPECT_FALSE(core.download_server->listening());
}

}  // namespace
}  // namespace vellano::testing
