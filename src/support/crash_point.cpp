#include "support/crash_point.h"

#ifdef VELLANO_TEST_BUILD

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace vellano::support {

namespace {

std::atomic<std::uint64_t> g_passed{0};
std::atomic<std::uint64_t> g_armed{0};

void say(const char* text) {
  const std::size_t n = std::strlen(text);
  // Nothing to do when standard error is gone: the kill follows either way.
  [[maybe_unused]] ssize_t w = ::write(STDERR_FILENO, text, n);
}

}  // namespace

void crash_point(const char* name) {
  const std::uint64_t step = g_passed.fetch_add(1) + 1;
  const std::uint64_t armed = g_armed.load();
  if (armed == 0 || step != armed) return;
  say("crash point reached: ");
  say(name);
  say("\n");
  ::kill(::getpid(), SIGKILL);
  // SIGKILL cannot be caught; nothing runs after it, but the compiler cannot know.
  for (;;) ::pause();
}

namespace testing {

void arm_crash_point(std::uint64_t n) {
  g_passed.store(0);
  g_armed.store(n);
}

std::uint64_t crash_points_passed() { return g_passed.load(); }

}  // namespace testing

}  // namespace vellano::support

#endif
