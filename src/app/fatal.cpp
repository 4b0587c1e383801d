/*
 * Ends the process with a report on stderr, also when a detached thread cannot be created.
 */
#include "app/fatal.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

namespace vellano::app {

void fatal(std::string_view report) {
  std::string line(report);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  // Flushes every open output stream, because _exit skips stdio's own flush along with destructors
  // and atexit handlers.
  std::fflush(nullptr);
  ::_exit(kFatalExitStatus);
}

void spawn_detached_or_die(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
  } catch (const std::system_error& e) {
    fatal(std::string("failed to spawn thread: ") + e.what());
  }
}

}  // namespace vellano::app
