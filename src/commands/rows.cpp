/*
 * Reads the arguments of a call and builds the command rows. Every reader looks its key up through
 * `find`, which in test builds first checks the row's declaration, and converts the value through
 * `read`, which rewords a reader's error to name the key and command. `sync` and `long_running`
 * wrap a body in the variant alternative that later decides the command's class.
 */
#include "commands/rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "support/json.h"

namespace vellano::commands {

namespace sj = support::json;

// The JSON and the declared keys are kept by reference, so both must outlive this object; the
// command name is copied.
Args::Args(const nlohmann::json& args, std::string_view command, const CommandKeys& declared)
    : args_(args), command_(command), declared_(declared) {}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Text:
      return "text";
    case Kind::Integer:
      return "integer";
    case Kind::TextList:
      return "text_list";
    case Kind::Record:
      return "record";
    case Kind::Unknown:
      break;
  }
  return {};
}

#ifdef VELLANO_TEST_BUILD
namespace {

// How a declaration reads in the test-build refusal, e.g. "zorunlu metin".
std::string describe(Kind kind, Presence presence) {
  const char* what = "";
  switch (kind) {
    case Kind::Text:
      what = "metin";
      break;
    case Kind::Integer:
      what = "tam sayı";
      break;
    case Kind::TextList:
      what = "metin listesi";
      break;
    case Kind::Record:
      what = "kayıt";
      break;
    case Kind::Unknown:
      what = "türü bilinmeyen";
      break;
  }
  return fmt::format("{} {}", presence == Presence::Required ? "zorunlu" : "isteğe bağlı", what);
}

}  // namespace
#endif

const nlohmann::json* Args::find(const char* key, [[maybe_unused]] Kind kind,
                                 [[maybe_unused]] Presence presence) const {
#ifdef VELLANO_TEST_BUILD
  const std::string_view name(key);
  auto decl = std::find_if(declared_.begin(), declared_.end(), [&](const CommandKey& k) { return k.name == name; });
  if (decl == declared_.end()) {
    throw support::Error(
        fmt::format("`{}` komutu bildirmediği `{}` anahtarını okumaya çalıştı", command_, key));
  }
  // An optional text read with `text` fails here even when the call holds the key, so a wrong
  // declaration shows on the first test call that reads it.
  if (decl->kind != Kind::Unknown && (decl->kind != kind || decl->presence != presence)) {
    throw support::Error(fmt::format("`{}` komutu `{}` anahtarını {} olarak bildirdi, {} olarak okumaya çalıştı",
                                     command_, key, describe(decl->kind, decl->presence),
                                     describe(kind, presence)));
  }
#endif
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  // A key present with null gives a pointer to that null, not nullptr. `required` therefore lets
  // it through, and the refusal comes from the value's reader instead of the missing-key text.
  return it == args_.end() ? nullptr : &*it;
}

void Args::fail(const char* key, const std::string& reader_text) const {
  throw ArgumentError(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reader_text));
}

const nlohmann::json& Args::required(const char* key, Kind kind) const {
  const nlohmann::json* v = find(key, kind, Presence::Required);
  // For example, `remove_watched_root` called with {} answers "invalid args `id` for command
  // `remove_watched_root`: missing required key id".
  if (!v) fail(key, fmt::format("missing required key {}", key));
  return *v;
}

template <typename Fn>
auto Args::read(const char* key, const nlohmann::json& v, Fn&& fn) const -> decltype(fn(v)) {
  try {
    // `fn` must throw a std::exception for its text to reach the caller with the key; `fail` never
    // returns, so the catch needs no value.
    return fn(v);
  } catch (const std::exception& e) {
    fail(key, e.what());
  }
}

std::string Args::text(const char* key) const { return read(key, required(key, Kind::Text), sj::read_string); }

std::optional<std::string> Args::opt_text(const char* key) const {
  const nlohmann::json* v = find(key, Kind::Text, Presence::Optional);
  if (!v) return std::nullopt;
  return read(key, *v, sj::read_opt_string);
}

std::optional<std::int64_t> Args::opt_i64(const char* key) const {
  const nlohmann::json* v = find(key, Kind::Integer, Presence::Optional);
  if (!v) return std::nullopt;
  return read(key, *v, sj::read_opt_i64);
}

std::optional<std::vector<std::string>> Args::opt_text_list(const char* key) const {
  const nlohmann::json* v = find(key, Kind::TextList, Presence::Optional);
  if (!v) return std::nullopt;
  return read(key, *v, sj::read_opt_string_list);
}

Command sync(std::string_view name, CommandKeys keys, SyncFn fn) {
  return Command{name, std::move(keys), SyncBody{std::move(fn)}};
}

// The name and label are kept as views, not copied, so they must outlive the row; string literals
// do.
Command long_running(std::string_view name, std::string_view label, CommandKeys keys, PrepareFn prepare) {
  return Command{name, std::move(keys), LongBody{label, std::move(prepare)}};
}

}  // namespace vellano::commands
