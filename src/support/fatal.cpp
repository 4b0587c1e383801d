#include "support/fatal.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "support/log.h"

namespace vellano::support {

void fatal(std::string_view report) {
  std::fflush(nullptr);
  support::log_line(report);
  ::_exit(kFatalExitStatus);
}

void spawn_detached_or_die(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
  } catch (const std::system_error& e) {
    fatal(std::string("failed to spawn thread: ") + e.what());
  }
}

}  // namespace vellano::support
