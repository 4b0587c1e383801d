// Numbered crash points for the crash-safety suite.
//
// Each write, flush and rename step of the program's durable saves calls crash_point with
// a short name of the step. In a test build the steps are counted process-wide, and once
// the count reaches the number the test driver armed, the process ends at once with
// SIGKILL, as a power cut or `kill -9` would end it. Outside a test build crash_point
// compiles to nothing.
#pragma once

#include <cstdint>

namespace vellano::support {

#ifdef VELLANO_TEST_BUILD
// Counts one step; at the armed step writes the step's name to standard error and raises
// SIGKILL. Any thread; async-signal-safe apart from the counter.
void crash_point(const char* name);

namespace testing {
// Arms the counter: the `n`-th step from now ends the process (0: none, only counting).
void arm_crash_point(std::uint64_t n);
// How many steps were passed since the last arm_crash_point.
std::uint64_t crash_points_passed();
}  // namespace testing
#else
inline void crash_point(const char*) {}
#endif

}  // namespace vellano::support
