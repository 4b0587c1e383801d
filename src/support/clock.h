// The program's one clock. Every reading of "now" in the core goes through here: stored
// time stamps (db::now_iso), link tokens and expiries, day counts, and the steady
// readings of waits and debounces. Test builds can set and advance both readings, so
// expiry and debounce rules are tested without sleeping.
#pragma once

#include <chrono>

namespace vellano::support::clock {

// Wall-clock time (UTC).
std::chrono::system_clock::time_point now();

// Monotonic time, for durations and deadlines.
std::chrono::steady_clock::time_point steady_now();

// Seconds since the Unix epoch of now().
long long unix_now();

// The year of now() in UTC.
int utc_year();

// The years a job date may carry where it is read from a folder name or a customer's
// message: from 2000 (a studio's older archive) to ten years after utc_year().
inline constexpr int kEarliestJobYear = 2000;
int latest_job_year();

#ifdef VELLANO_TEST_BUILD
namespace testing {
// Freezes both readings: now() answers t, steady_now() answers a fixed point, until
// advance or reset.
void set(std::chrono::system_clock::time_point t);
// Moves both frozen readings forward by d (freezing them at the real time first if the
// clock is not frozen yet).
void advance(std::chrono::nanoseconds d);
// Back to the real clocks.
void reset();
}  // namespace testing
#endif

}  // namespace vellano::support::clock
