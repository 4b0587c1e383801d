// The program's one window: a GTK 3 window holding a WebKitGTK view that shows the
// embedded front end, with the command bridge, the events to the page, the "app" and
// "asset" schemes, the navigation rules and the exit sequence.
#pragma once

#include "app/run.h"

namespace vellano::platform::shell {

// The window's event loop (an app::EventLoop). On the main thread: builds the
// application context on its own 8 MiB thread, opens the display and the window, runs
// hooks.setup once the loop runs, and runs the GTK loop until hooks.exit is asked (from
// any thread, by closing the window, or by SIGINT/SIGTERM/SIGHUP through run). Calls
// hooks.exit_handler for ExitRequested when the exit is asked and for Exit when the loop
// has ended, then returns the code. A context or window that cannot be built (no
// display) ends the program with one line on standard error and status 101.
int run_window(app::LoopHooks& hooks);

}  // namespace vellano::platform::shell
