// ctest-labels: bridge
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

#include "app/background.h"
#include "app/bridge_fixture.h"
#include "app/run.h"
#include "delivery/server.h"
#include "mail/poller.h"
#include "tunnel/manager.h"
#include "watcher/watcher.h"

namespace vellano::testing {
namespace {

// Checks that leaving the program stops the tunnel's child process, the download server and the
// background loops, and that stopping them again does no harm. A real forked process and a real
// pipe stand behind the tunnel, so the effects are read from the system and not only from the
// manager's own flags. Some tests pass run events straight to the exit handler; others stop the
// tunnel, run the mail poller and watcher on threads sharing one stop source, or drive the
// headless loop through its hooks.
pid_t spawn_sleeper() {
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit ends the forked copy without running the test program's
    // exit handlers or flushing its copied buffers.
    _exit(127);
  }
  return pid;
}

bool process_gone(pid_t pid) {
  // Reaped children are unknown to waitpid and to kill.
  int st = 0;
  // Both halves are needed: a child killed but not yet reaped would make waitpid return its pid,
  // so a true result proves that the manager reaped it too.
  return waitpid(pid, &st, WNOHANG) < 0 && kill(pid, 0) != 0;
}

class ExitTest : public AppFixture {};

TEST_F(ExitTest, ExitHandlerRunsTwiceAndStopsTheServices) {
  pid_t child = spawn_sleeper();
  ASSERT_GT(child, 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The manager takes over the read end only; the write end stays with the test, which closes it
  // further down.
  state().tunnel->set_child(tunnel::TunnelChild{child, {fds[0]}});
  int server_stops = 0;
  state().download_server->set_running_server([&] { ++server_stops; });
  const auto before = state().tunnel->status();
  app::Background background;

  // An unrelated event comes first as a control: the flags, the child and the server must all be
  // untouched, so the later changes can only come from the exit events.
  app::handle_run_event(app::RunEvent::Other, &state(), &background);
  EXPECT_FALSE(background.stop_requested());
  EXPECT_TRUE(state().tunnel->keep_running());
  EXPECT_TRUE(state().tunnel->has_child());
  EXPECT_EQ(server_stops, 0);

  app::handle_run_event(app::RunEvent::ExitRequested, &state(), &background);
  EXPECT_TRUE(background.stop_requested());
  EXPECT_FALSE(state().tunnel->keep_running());
  EXPECT_TRUE(state().tunnel->wake_requested());
  EXPECT_FALSE(state().tunnel->active());
  EXPECT_FALSE(state().tunnel->has_child());
  EXPECT_TRUE(process_gone(child));
  // F_GETFD fails with -1 on a descriptor that is no longer open.
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);  // the pipe was closed
  close(fds[1]);
  EXPECT_EQ(server_stops, 1);

  // The second exit event finds everything already stopped; the server's callback must not run
  // again, so the count stays at 1.
  app::handle_run_event(app::RunEvent::Exit, &state(), &background);
  EXPECT_TRUE(background.stop_requested());
  EXPECT_EQ(server_stops, 1);
  // The exit handler neither changes nor publishes the tunnel status.
  EXPECT_EQ(state().tunnel->status().message, before.message);
  EXPECT_EQ(sink->count(), 0u);
}

TEST_F(ExitTest, KillChildAndShutdownAreHarmlessWhenRepeated) {
  tunnel::TunnelManager manager;
  // No child has been set yet, so this covers the empty case; the two calls after set_child cover
  // the live child and the one already gone.
  manager.kill_child();
  pid_t child = spawn_sleeper();
  manager.set_child(tunnel::TunnelChild{child, {}});
  manager.kill_child();
  manager.kill_child();
  EXPECT_TRUE(process_gone(child));

  delivery::DownloadServer server(nullptr, state::make_app_state_slot(), {});
  server.shutdown();
  server.shutdown();
  app::Background background;
  // With no state to stop, the handler must still ask the background work to end.
  app::handle_run_event(app::RunEvent::Exit, nullptr, &background);
  app::handle_run_event(app::RunEvent::Exit, nullptr, &background);
  EXPECT_TRUE(background.stop_requested());
}

TEST_F(ExitTest, StopPublishesTheStoppedStatus) {
  auto status = state().tunnel->stop(sink.get());
  EXPECT_EQ(status.message, "Durduruldu");
  EXPECT_FALSE(status.running);
  EXPECT_FALSE(status.ready);
  EXPECT_FALSE(state().tunnel->keep_running());
  ASSERT_EQ(sink->count(), 1u);
  auto ev = sink->wait_for(1);
  EXPECT_EQ(ev->first, "tunnel-status");
  // The whole text is compared, so the order of the keys and the fields sent as null are checked
  // along with the values.
  EXPECT_EQ(ev->second.dump(),
            R"({"running":false,"ready":false,"url":null,"error":null,"message":"Durduruldu","provider":null,"server_listening":null})");
}

// The loops must be running when the stop is asked for and end soon after it.
TEST_F(ExitTest, BackgroundLoopsEndOnceTheStopIsRequested) {
  std::stop_source stop;
  std::promise<void> poller_done, watcher_done;
  auto poller_ended = poller_done.get_future();
  auto watcher_ended = watcher_done.get_future();
  std::atomic<int> taken{0};
  std::thread poller([copy = state().clone_for_background(), &poller_done, token = stop.get_token()]() mutable {
    mail::poller::start_mail_poller(mail::services_of(copy), token);
    poller_done.set_value();
  });
  std::thread watcher([this, &taken, &watcher_done, token = stop.get_token()] {
    state::AppState copy = state().clone_for_background();
    // The path sent below reaches a registration pass of the watcher.
    watcher::WatcherOptions opts;
    opts.registered = [&taken](const std::vector<std::string>& paths) {
      // The comparison adds 1 or 0, so the final total of 1 means the path was reported exactly
      // once over all passes.
      for (const auto& p : paths) taken += p == "/srv/foto/yeni";
    };
    watcher::run_watcher(copy.db, services->watch_receiver, token, opts);
    watcher_done.set_value();
  });
  state().watch_sender.send("/srv/foto/yeni");
  // Longer than one wait step of either loop: both are still at work.
  EXPECT_EQ(poller_ended.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
  // The wait above has already used the 1500 ms, so this one only looks at the present state.
  EXPECT_EQ(watcher_ended.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  stop.request_stop();
  // Each loop sees the stop within one of its waits.
  EXPECT_EQ(poller_ended.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_EQ(watcher_ended.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  // Destroying a thread that is still joinable would end the program, which is why the checks
  // above are EXPECTs that carry on to the joins.
  poller.join();
  watcher.join();
  EXPECT_EQ(taken.load(), 1);
}

TEST_F(ExitTest, HeadlessLoopRunsSetupThenBothExitEvents) {
  std::vector<std::string> seen;
  app::LoopHooks hooks;
  hooks.exit = std::make_shared<app::ExitSwitch>();
  hooks.setup = [&] {
    seen.push_back("setup");
    // The request comes from another thread, which holds its own share of the switch and so can
    // outlive the hook.
    std::thread([exit = hooks.exit] { exit->request(3); }).detach();
  };
  app::Background background;
  hooks.exit_handler = [&](app::RunEvent e) {
    seen.push_back(e == app::RunEvent::ExitRequested ? "exit-requested" : "exit");
    app::handle_run_event(e, &state(), &background);
  };
  EXPECT_EQ(app::run_event_loop(hooks), 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"setup", "exit-requested", "exit"}));
  // The first request wins: 9 arrives after 3 and the stored code stays 3.
  hooks.exit->request(9);
  EXPECT_EQ(hooks.exit->requested(), std::optional<int>(3));
  EXPECT_TRUE(background.stop_requested());
}

}  // namespace
}  // namespace vellano::testing
