// Program start-up, the event loop and exit.
//
// run() opens the database, prepares the link-signing key, builds the services and the
// shared state, starts the customer server and the messaging poller under the program's
// one stop (app/background.h) and hands an EventLoop the hooks below. The
// loop owns the main thread until the program ends. The headless loop
// (run_event_loop) waits for an exit request; the window's loop (app/loop.h, which the
// program's main names) takes the same hooks: it attaches its EventSink to `events`,
// sends page calls to `bridge`, runs `setup` once when it is ready, calls `exit_handler`
// for its run events, and ends when `exit` asks it to.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "app/background.h"
#include "app/bridge.h"
#include "app/events.h"
#include "state/app_state.h"

namespace vellano::app {

// The run events the exit handler acts on; every other event of a loop is Other.
enum class RunEvent {
  ExitRequested,  // the last window was closed, the user quit, or exit was asked for
  Exit,           // the event loop is ending
  Other,
};

// The request to end the program with a code, callable from any thread any number of
// times; the first code asked for is the one the program ends with.
class ExitSwitch {
 public:
  void request(int code);
  // The code once asked for, or none.
  std::optional<int> requested() const;
  // Blocks until a request arrives and returns its code (the headless loop).
  int wait();
  // Called (on the requesting thread) for every request from now on, and at once when
  // one is already pending; a window loop uses it to wake its main loop.
  void on_request(std::function<void(int code)> listener);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> code_;
  std::function<void(int)> listener_;
};

struct LoopHooks {
  // The setup step: run once on the loop's thread when the loop is ready. Starts the
  // folder watcher (which takes over the watch-path receiver) and the start-up pass.
  std::function<void()> setup;
  // The exit handler: called for each run event; acts on ExitRequested and Exit only,
  // each time. Never prevents the exit; harmless when repeated.
  std::function<void(RunEvent)> exit_handler;
  // Where page calls go.
  std::shared_ptr<Bridge> bridge;
  // Where the core's events go; the window attaches its sink here.
  std::shared_ptr<EventHub> events;
  // exit(code), from any thread. SIGINT, SIGTERM and SIGHUP request exit(0).
  std::shared_ptr<ExitSwitch> exit;
};

// An event loop: runs until the program is to end and returns the exit code. The loop
// calls exit_handler(ExitRequested) and exit_handler(Exit) before it returns.
using EventLoop = std::function<int(LoopHooks&)>;

// The loop without a window: writes "Vellano {version}: olay döngüsü başladı" to standard error,
// runs setup, waits for exit, calls the exit handler for ExitRequested and for Exit and
// returns the code.
int run_event_loop(LoopHooks& hooks);

// The exit handler for one run event on the given state: for ExitRequested and Exit it
// asks the program's stop (when `background` is given), makes the tunnel manager's three
// stop-flag writes, kills its child and shuts the download server down; Other changes
// nothing. Harmless when repeated; any thread; takes no database lock; waits for no
// thread.
void handle_run_event(RunEvent event, state::AppState* state, Background* background = nullptr);

// The setup step on the given state: the window told of every change of the customer
// server's listening (the tunnel's status to `events`), then the folder watcher with the
// receiver, the media library's start-up pass, the tunnel's start-up maintenance (then its
// supervisor) and the check of left-over delivery packages, all kept by `background`.
void setup_step(state::AppState& state, state::WatchReceiver receiver, std::shared_ptr<EventSink> events, Background& background);

// The exit's wait, after the event loop has returned: the loops of `background`, then
// the command threads of `bridge`, all within Background::kExitDeadline from now.
// Returns whether every thread was joined; when not, writes which part did not end.
bool join_for_exit(Background& background, Bridge* bridge);

// The start-up and the life of the program. It returns the exit code once the event
// loop has ended and every loop and command thread has been joined (then everything it
// made is released, the database closed); when they do not all end within
// Background::kExitDeadline it writes so and ends the process at once with the code.
// Fatal start-up failures end the process with status 101 after a report on standard
// error: the database ("Failed to initialize database: {reason}"), a second copy on the
// same data folder, a thread that cannot start ("failed to spawn thread").
int run(EventLoop loop = run_event_loop);

}  // namespace vellano::app
