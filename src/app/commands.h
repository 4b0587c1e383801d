// The command table: every command the front end may call, its class (synchronous or
// long), how its arguments are read and which function it calls.
//
// Argument errors are worded
//   invalid args `{key}` for command `{name}`: {reader text}
// with the reader texts of support::json ("invalid type: null, expected a string"); a
// required key that is absent gives the reader text "missing required key {key}".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bridge.h"
#include "app/state.h"
#include "support/error.h"

namespace vellano::app {

enum class CommandClass { Sync, Long };

// An argument that cannot be read; what() is the whole argument-error text.
class ArgumentError : public support::Error {
 public:
  using support::Error::Error;
};

// The JSON object of one call, read key by key. A call without an object (null) has no
// keys. Every reader throws ArgumentError.
class Args {
 public:
  Args(const nlohmann::json& args, std::string_view command);

  std::string text(const char* key) const;
  std::optional<std::string> opt_text(const char* key) const;
  std::optional<std::int64_t> opt_i64(const char* key) const;
  std::optional<std::vector<std::string>> opt_text_list(const char* key) const;

  // A required record read by its own reader (which throws support::Error).
  template <typename T>
  T record(const char* key, T (*reader)(const nlohmann::json&)) const {
    const nlohmann::json& v = required(key);
    try {
      return reader(v);
    } catch (const std::exception& e) {
      fail(key, e.what());
    }
  }

 private:
  const nlohmann::json* find(const char* key) const;
  const nlohmann::json& required(const char* key) const;
  [[noreturn]] void fail(const char* key, const std::string& reader_text) const;
  template <typename Fn>
  auto read(const char* key, const nlohmann::json& v, Fn&& fn) const -> decltype(fn(v));

  const nlohmann::json& args_;
  std::string command_;
};

// What a command body gets: the state (for a long command, a background copy owned by
// its job), the event sink the window listens to and the program's exit.
struct CommandContext {
  AppState& state;
  std::shared_ptr<EventSink> events;
  ExitCallback exit;
};

using CommandFn = std::function<nlohmann::ordered_json(CommandContext&, const Args&)>;

// A long command's work, holding the arguments already read.
using LongWork = std::function<nlohmann::ordered_json(CommandContext&)>;
// A long command's entry: reads every argument (throws ArgumentError) on the dispatching
// thread and returns the work, so an argument error answers before the pool is asked.
using LongFn = std::function<LongWork(const Args&)>;

struct Command {
  std::string_view name;
  CommandClass cls;
  // Synchronous commands: reads the arguments and does the work on the command thread.
  CommandFn run;
  // Long commands: the answer, with the reason in place of "{}", when the job never
  // produced one (refused or dropped by the pool, or an unknown exception).
  std::string_view failure_label;
  // Long commands: reads the arguments; the work it returns runs on the pool.
  LongFn prepare = {};
};

// The command of that exact name (byte for byte), or nullptr.
const Command* find_command(std::string_view name);

// Every command, in table order.
const std::vector<Command>& command_table();

// The text of an unknown command name (the bridge's blocking form answers with it).
std::string unknown_command_text(std::string_view name);

#ifdef VELLANO_TEST_BUILD
// The test-only long command `test_long_command` {"mode": "ok" | "throw" | "unknown" |
// "block"}: "ok" answers "tamam", "throw" throws support::Error over a cause, "unknown"
// throws a value that is no exception, "block" waits until release_blocked_test_commands
// is called. Built only into test builds.
namespace testing {
// Waits until `count` "block" jobs have started (no time limit).
void wait_blocked_test_commands(int count);
// Lets every waiting "block" job end, and the ones that start later pass straight on.
void release_blocked_test_commands();
// Makes "block" jobs wait again.
void reset_blocked_test_commands();
}  // namespace testing
#endif

}  // namespace vellano::app
