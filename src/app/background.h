// The program's one stop and the loops that run behind the window.
//
// Background owns the stop of the whole program: every loop start-up begins gets a token
// of it, and the exit asks it to stop once. The loops' threads belong to the objects
// that start them: the customer server's to the download server, the tunnel
// supervisor's and its program's helpers to the tunnel manager, and the others (the
// messaging poller, the folder watcher, the start-up pass, the tunnel's start-up
// maintenance, the package check, the download-count journal) to Background itself, as
// do the short tasks of the state's thread group (a tunnel restart, a background ZIP
// build, the exit after an install), which it stops with the program.
// stop_and_join is the exit's wait: it asks for the stop and joins every one of those
// threads, giving up at a deadline.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "state/app_state.h"
#include "support/bridge_types.h"
#include "support/stop.h"

namespace vellano::app {

// The start-up maintenance pass, once: the purge of e-mail conversations that are not
// customer conversations (and of the dashboard figures that counted them), then the
// tunnel's start-up maintenance, which ends by starting its supervisor (tunnel/startup.h).
void run_startup_maintenance(state::AppState state, std::shared_ptr<support::EventSink> events,
                             std::stop_token stop = {});

class Background {
 public:
  // How long the exit waits for the loops (and the command threads) before it gives up
  // on an orderly end.
  static constexpr std::chrono::seconds kExitDeadline{2};

  // `tasks` is the state's group of short tasks (state::AppState::tasks), stopped and
  // joined with the program; without one Background keeps a group of its own.
  explicit Background(std::shared_ptr<support::ThreadGroup> tasks = nullptr);
  // Asks for the stop and waits for the threads it keeps.
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // The program's stop, for the loops and for the command threads.
  std::stop_token token() const { return stop_.get_token(); }
  // Asks every loop and task to end. Any thread; harmless when repeated; never waits.
  void request_stop();
  bool stop_requested() const { return stop_.stop_requested(); }

  // Starts the customer server under the stop (delivery/server.h), and makes the tunnel
  // manager's status read whether it listens. Throws like DownloadServer::start.
  void start_server(const state::AppState& state);
  // The messaging poller (mail/poller.h) on a thread of its own.
  void start_poller(state::AppState state);
  // The folder watcher (watcher/watcher.h), which takes the watch-path receiver.
  void start_watcher(state::AppState state, state::WatchReceiver receiver);
  // The media library's start-up pass (watcher/startup_sync.h), once, after the contact
  // file writes a kill cut short are finished (scanner/contact_writes.h).
  void start_startup_sync(state::AppState state);
  // run_startup_maintenance below on a thread of its own; the supervisor it ends with is
  // kept by the tunnel manager (tunnel/supervisor.h).
  void start_tunnel(state::AppState state, std::shared_ptr<support::EventSink> events);
  // The check of the delivery packages left by the previous run, once; a thread that
  // cannot start is only logged.
  void start_package_maintenance(state::AppState state);
  // The download-count journal (delivery/count_journal.h): replays the counts a busy
  // database or the previous run left, then writes each new one as soon as the database
  // takes it, until the stop. A thread that cannot start is only logged (the counts stay
  // in the journal for the next start).
  void start_count_journal(state::AppState state);
  // One short piece of work on a thread of the task group under the program's stop (a
  // tunnel restart a settings save asks for), kept until it ends and joined at the exit;
  // threads of pieces that have ended are joined at the next start. Throws
  // std::system_error when no thread can be made.
  void start_task(support::LoopThread::Body body);

  // Asks for the stop, then waits until `deadline` for every thread named above to end
  // and joins it. Returns whether all were joined; those that were not are left running.
  bool stop_and_join(std::chrono::steady_clock::time_point deadline);
  // Whether a thread named above has been started and not joined yet.
  bool any_joinable() const;

 private:
  std::stop_source stop_;
  std::shared_ptr<delivery::DownloadServer> server_;
  std::shared_ptr<tunnel::TunnelManager> tunnel_;
  support::LoopThread poller_;
  support::LoopThread watcher_;
  support::LoopThread startup_sync_;
  support::LoopThread tunnel_maintenance_;
  support::LoopThread package_maintenance_;
  support::LoopThread count_journal_;
  std::shared_ptr<support::ThreadGroup> tasks_;
};

// Makes the tunnel manager start the restarts it is asked for later (a settings save,
// tunnel/manager.h restart_later) as short tasks of `background`, and a supervisor a
// restart starts under `background`'s stop; once `background` is gone or stopping, a
// restart is made on the asking thread.
void route_tunnel_restarts(const std::shared_ptr<Background>& background, tunnel::TunnelManager& manager);

}  // namespace vellano::app
