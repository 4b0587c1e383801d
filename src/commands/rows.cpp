#include "commands/rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "support/json.h"

namespace vellano::commands {

namespace sj = support::json;

Args::Args(const nlohmann::json& args, std::string_view command, const CommandKeys& declared)
    : args_(args), command_(command), declared_(declared) {}

const nlohmann::json* Args::find(const char* key) const {
#ifdef VELLANO_TEST_BUILD
  if (std::find(declared_.begin(), declared_.end(), std::string_view(key)) == declared_.end()) {
    throw support::Error(
        fmt::format("`{}` komutu bildirmediği `{}` anahtarını okumaya çalıştı", command_, key));
  }
#endif
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

void Args::fail(const char* key, const std::string& reader_text) const {
  throw ArgumentError(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reader_text));
}

const nlohmann::json& Args::required(const char* key) const {
  const nlohmann::json* v = find(key);
  if (!v) fail(key, fmt::format("missing required key {}", key));
  return *v;
}

template <typename Fn>
auto Args::read(const char* key, const nlohmann::json& v, Fn&& fn) const -> decltype(fn(v)) {
  try {
    return fn(v);
  } catch (const std::exception& e) {
    fail(key, e.what());
  }
}

std::string Args::text(const char* key) const { return read(key, required(key), sj::read_string); }

std::optional<std::string> Args::opt_text(const char* key) const {
  const nlohmann::json* v = find(key);
  if (!v) return std::nullopt;
  return read(key, *v, sj::read_opt_string);
}

std::optional<std::int64_t> Args::opt_i64(const char* key) const {
  const nlohmann::json* v = find(key);
  if (!v) return std::nullopt;
  return read(key, *v, sj::read_opt_i64);
}

std::optional<std::vector<std::string>> Args::opt_text_list(const char* key) const {
  const nlohmann::json* v = find(key);
  if (!v) return std::nullopt;
  return read(key, *v, sj::read_opt_string_list);
}

Command sync(std::string_view name, CommandKeys keys, SyncFn fn) {
  return Command{name, std::move(keys), SyncBody{std::move(fn)}};
}

Command long_running(std::string_view name, std::string_view label, CommandKeys keys, PrepareFn prepare) {
  return Command{name, std::move(keys), LongBody{label, std::move(prepare)}};
}

}  // namespace vellano::commands
