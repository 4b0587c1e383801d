/*
 * Buffered stdio output is flushed first, because _exit would discard it with the process.
 */
#include "support/fatal.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/log.h"

namespace vellano::support {

void fatal(std::string_view report) {
  std::fflush(nullptr);
  support::log_line(report);
  ::_exit(kFatalExitStatus);
}

}  // namespace vellano::support
