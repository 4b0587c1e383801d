/*
 * Gives the test build a long command whose outcome is picked by its mode, with one process-wide
 * gate behind the blocking mode. A blocked job counts itself in and sleeps; the test waits for
 * that count, opens the gate, and resets it before the next round.
 */
#include "commands/testing.h"

#ifdef VELLANO_TEST_BUILD

#include <condition_variable>
#include <mutex>
#include <new>
#include <string>

namespace vellano::commands {

namespace {

struct TestGate {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool open = false;
};

TestGate& test_gate() {
  static TestGate gate;
  return gate;
}

nlohmann::ordered_json run_test_long_command(const std::string& mode) {
  if (mode == "ok") return nlohmann::ordered_json("tamam");
  if (mode == "throw") {
    throw support::Error::wrap("Deneme işi başarısız oldu", support::Error("iç neden"));
  }
  if (mode == "bad_alloc") throw std::bad_alloc();
  // Reading a JSON number as a string makes the library throw its type error, so no value is
  // returned.
  if (mode == "json") return nlohmann::ordered_json(nlohmann::json(5).get<std::string>());
  if (mode == "unknown") throw 42;
  if (mode == "block") {
    TestGate& g = test_gate();
    std::unique_lock<std::mutex> lock(g.mu);
    ++g.started;
    // One condition variable serves both the jobs and the waiting test, so notify_one could wake
    // the wrong side.
    g.cv.notify_all();
    g.cv.wait(lock, [&] { return g.open; });
    return nlohmann::ordered_json("serbest");
  }
  throw support::Error("bilinmeyen deneme kipi: " + mode);
}

}  // namespace

CommandList test_rows() {
  return {
      long_running("test_long_command", "İşlem iptal: {}", {key("mode", Kind::Text, Required)},
                   [](const Args& a) -> LongWork {
                     return [mode = a.text("mode")](CommandContext&) { return run_test_long_command(mode); };
                   }),
  };
}

namespace testing {

void wait_blocked_test_commands(int count) {
  TestGate& g = test_gate();
  std::unique_lock<std::mutex> lock(g.mu);
  g.cv.wait(lock, [&] { return g.started >= count; });
}

void release_blocked_test_commands() {
  TestGate& g = test_gate();
  {
    std::lock_guard<std::mutex> lock(g.mu);
    g.open = true;
  }
  g.cv.notify_all();
}

void reset_blocked_test_commands() {
  TestGate& g = test_gate();
  std::lock_guard<std::mutex> lock(g.mu);
  // Released jobs must have ended by now: one that has not yet woken would find the gate shut and
  // go on waiting.
  g.open = false;
  g.started = 0;
}

}  // namespace testing

}  // namespace vellano::commands

#endif
