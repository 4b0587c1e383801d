// The rows of the command table and the two helpers that build them.
//
// Each area of the command layer (commands/<area>.cpp) exports its rows as a
// CommandList built with `sync` and `long_running`; app/commands.cpp joins the lists
// into the one table the bridge dispatches from and refuses a name that appears twice.
// Adding an area means one file of rows, its declaration in the area's header and one
// line in the join.
//
// A row declares the argument keys its body reads, in the order it reads them, each with
// its kind and whether the call must hold it: key("weddingId", Kind::Text, Required),
// key("label", Kind::Text, Optional). A bare name ("label") declares the key with its
// kind unknown, as optional. In test builds reading a key the row did not declare fails
// the call, and so does reading a declared key with another reader than its kind and
// presence call for (text for a required text, opt_text for an optional one, opt_i64,
// opt_text_list, record); a bare name accepts every reader. So the declarations (and the
// JSON listing of the table built from them) cannot drift from what the bodies read.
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
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/app_state.h"
#include "support/bridge_types.h"
#include "support/error.h"

namespace vellano::commands {

// The JSON type a key is read as: a string, a signed 64-bit integer, an array of
// strings, or an object read by its record's reader. Unknown for a bare name.
enum class Kind { Unknown, Text, Integer, TextList, Record };

// Whether a call must hold the key (absent or null is then an argument error).
enum class Presence { Optional, Required };
inline constexpr Presence Optional = Presence::Optional;
inline constexpr Presence Required = Presence::Required;

// One declared argument key.
struct CommandKey {
  std::string_view name;
  Kind kind = Kind::Unknown;
  Presence presence = Presence::Optional;

  // A bare name: kind unknown, optional.
  constexpr CommandKey(const char* key_name) : name(key_name) {}
  constexpr CommandKey(std::string_view key_name) : name(key_name) {}
  constexpr CommandKey(std::string_view key_name, Kind key_kind, Presence key_presence)
      : name(key_name), kind(key_kind), presence(key_presence) {}

  constexpr bool required() const { return presence == Presence::Required; }
  friend constexpr bool operator==(const CommandKey&, const CommandKey&) = default;
};

// A key with its kind and presence.
constexpr CommandKey key(std::string_view name, Kind kind, Presence presence) {
  return CommandKey(name, kind, presence);
}

// The kind's name in the table listing ("text", "integer", "text_list", "record"); empty
// for Kind::Unknown.
std::string_view kind_name(Kind kind);

using CommandKeys = std::vector<CommandKey>;

// An argument that cannot be read; what() is the whole argument-error text.
class ArgumentError : public support::Error {
 public:
  using support::Error::Error;
};

// The JSON object of one call, read key by key. A call without an object (null) has no
// keys. Every reader throws ArgumentError; in test builds a key outside `declared`, or a
// declared key read by a reader that does not fit its kind and presence, throws
// support::Error naming the command and the key.
class Args {
 public:
  Args(const nlohmann::json& args, std::string_view command, const CommandKeys& declared);

  std::string text(const char* key) const;
  std::optional<std::string> opt_text(const char* key) const;
  std::optional<std::int64_t> opt_i64(const char* key) const;
  std::optional<std::vector<std::string>> opt_text_list(const char* key) const;

  // A required record read by its own reader (which throws support::Error).
  template <typename T>
  T record(const char* key, T (*reader)(const nlohmann::json&)) const {
    const nlohmann::json& v = required(key, Kind::Record);
    try {
      return reader(v);
    } catch (const std::exception& e) {
      fail(key, e.what());
    }
  }

 private:
  // The key's value, or nullptr when absent; in test builds first checks the declaration.
  const nlohmann::json* find(const char* key, Kind kind, Presence presence) const;
  const nlohmann::json& required(const char* key, Kind kind) const;
  [[noreturn]] void fail(const char* key, const std::string& reader_text) const;
  template <typename Fn>
  auto read(const char* key, const nlohmann::json& v, Fn&& fn) const -> decltype(fn(v));

  const nlohmann::json& args_;
  std::string command_;
  const CommandKeys& declared_;
};

// Ends the program with a code; callable from any thread; an empty one does nothing.
using ExitCallback = std::function<void(int code)>;

// What a command body gets: the state (for a long command, a background copy owned by
// its job), the event sink the window listens to and the program's exit.
struct CommandContext {
  state::AppState& state;
  std::shared_ptr<support::EventSink> events;
  ExitCallback exit;
};

// A synchronous body: reads its arguments and does the work on the command thread.
using SyncFn = std::function<nlohmann::ordered_json(CommandContext&, const Args&)>;
// A long command's work, holding the arguments already read; runs on the blocking pool.
using LongWork = std::function<nlohmann::ordered_json(CommandContext&)>;
// A long command's entry: reads every argument (throws ArgumentError) on the dispatching
// thread and returns the work, so an argument error answers before the pool is asked.
using PrepareFn = std::function<LongWork(const Args&)>;

struct SyncBody {
  SyncFn run;
};

struct LongBody {
  // The answer, with the reason in place of its one "{}", when the job failed rather
  // than the work (refused or dropped by the pool, or a failure that is no error of the
  // work: out of memory, a JSON type error). Checked when the table is joined.
  std::string_view label;
  PrepareFn prepare;
};

enum class CommandClass { Sync, Long };

struct Command {
  std::string_view name;
  CommandKeys keys;
  std::variant<SyncBody, LongBody> body;

  CommandClass cls() const {
    return std::holds_alternative<SyncBody>(body) ? CommandClass::Sync : CommandClass::Long;
  }
  // The failure label of a long command; empty for a synchronous one.
  std::string_view label() const {
    const auto* l = std::get_if<LongBody>(&body);
    return l ? l->label : std::string_view();
  }
};

using CommandList = std::vector<Command>;

// A synchronous row.
Command sync(std::string_view name, CommandKeys keys, SyncFn fn);
// A long row with its failure label.
Command long_running(std::string_view name, std::string_view label, CommandKeys keys, PrepareFn prepare);

// A command that returns nothing answers null.
inline nlohmann::ordered_json nothing() { return nlohmann::ordered_json(nullptr); }

}  // namespace vellano::commands
