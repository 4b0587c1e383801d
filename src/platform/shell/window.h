// The program's one window: a GTK 3 window holding a WebKitGTK view that shows the
// embedded front end, with the command bridge, the events to the page, the "app" and
// "asset" schemes, the navigation rules and the exit sequence.
//
// Navigation: the view stays on the entry page (its query and fragment may change).
// Every other navigation is refused; of those, a web, mail or phone link that the user
// clicked (a real click, not a script, a form or a refresh) is handed to the desktop.
#pragma once

#include "platform/shell/host.h"

namespace vellano::platform::shell {

// Runs the window on the main thread until an exit is asked for and returns the exit
// code. Builds the application context on its own 8 MiB thread, opens the display and
// the window, runs host.setup once the loop runs, and runs the GTK loop until an exit is
// asked (host.request_exit from any thread, closing the window, or a signal through the
// program). Calls host.exit_requested when the exit is asked and host.loop_ended when
// the loop has ended. After GTK's initialisation LC_NUMERIC is "C" again, so numbers are
// read and written with a decimal point whatever the desktop's locale.
// Throws support::Error when the context or the window cannot be built (no display
// included); the caller decides what that means for the program.
int run_window(Host& host);

}  // namespace vellano::platform::shell
