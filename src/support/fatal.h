// Fatal failures: a report on standard error, then exit status 101. Reachable from every
// layer, so that an area which cannot go on (a thread that cannot be started) ends the
// process the same way start-up does.
#pragma once

#include <string_view>

namespace vellano::support {

inline constexpr int kFatalExitStatus = 101;

// Writes `report` and a line end to standard error and ends the process at once with
// status 101 (no exit handlers, no static destructors: other threads may be running).
[[noreturn]] void fatal(std::string_view report);

}  // namespace vellano::support
