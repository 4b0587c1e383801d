// The process-wide stop request.
//
// APP_RUNNING is true from the start of the process and is cleared once by the exit
// handler; it is never set back. Every background loop re-checks it at least once a
// second and ends when it finds it cleared. It is a request, not a lock: nothing waits
// for the loops to end.
#pragma once

#include <atomic>

namespace vellano::shutdown {

extern std::atomic<bool> APP_RUNNING;

// Clears APP_RUNNING (release ordering). Harmless when repeated; any thread.
void request_stop();

// True while the program has not been asked to stop (acquire ordering); any thread.
bool app_running();

}  // namespace vellano::shutdown
