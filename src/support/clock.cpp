/*
 * Answers wall-clock and steady time, from the system clocks or, in test builds, from a frozen
 * pair. The derived readings go through now(), so a frozen clock moves them too. One mutex guards
 * the pair, so both readings change together.
 */
#include "support/clock.h"

#include <mutex>
#include <optional>

namespace vellano::support::clock {
namespace {

#ifdef VELLANO_TEST_BUILD
struct Frozen {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point steady;
};
std::mutex frozen_mutex;
std::optional<Frozen> frozen;
#endif

}  // namespace

std::chrono::system_clock::time_point now() {
#ifdef VELLANO_TEST_BUILD
  std::lock_guard lock(frozen_mutex);
  if (frozen) return frozen->wall;
#endif
  return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point steady_now() {
#ifdef VELLANO_TEST_BUILD
  std::lock_guard lock(frozen_mutex);
  if (frozen) return frozen->steady;
#endif
  return std::chrono::steady_clock::now();
}

long long unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

int utc_year() {
  // floor rounds towards the past, so a time before 1970 still falls on its own day.
  const auto today = std::chrono::floor<std::chrono::days>(now());
  return static_cast<int>(std::chrono::year_month_day{today}.year());
}

int latest_job_year() { return utc_year() + 10; }

#ifdef VELLANO_TEST_BUILD
namespace testing {

void set(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(frozen_mutex);
  // An already frozen steady reading is kept, so setting the wall time again does not move
  // deadlines.
  frozen = Frozen{t, frozen ? frozen->steady : std::chrono::steady_clock::now()};
}

void advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(frozen_mutex);
  if (!frozen) frozen = Frozen{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
  // The system clock's tick may be coarser than a nanosecond, hence the explicit cast.
  frozen->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  frozen->steady += d;
}

void reset() {
  std::lock_guard lock(frozen_mutex);
  frozen.reset();
}

}  // namespace testing
#endif

}  // namespace vellano::support::clock
