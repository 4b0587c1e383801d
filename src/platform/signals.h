// The exit request from the operating system: SIGINT, SIGTERM and SIGHUP.
//
// The signal handler only writes the signal number into a pipe; a watcher thread reads
// it and calls the callback there, so the callback may lock, allocate and log. Handlers
// installed with sigaction fall back to the default in exec'd children, so child
// programs are unaffected. Any event loop (the headless one or the window's) can use it.
#pragma once

#include <functional>

namespace vellano::platform::signals {

// Installs the handlers and starts the watcher thread; on_signal(signo) runs on that
// thread once per signal received. Call once, early in start-up, before other threads
// exist. Throws support::Error when the pipe, the handlers or the thread cannot be set
// up.
void watch_exit_signals(std::function<void(int signo)> on_signal);

}  // namespace vellano::platform::signals
