/*
 * Builds the scripts that are put into the page and translates between the bridge's JSON texts and
 * C++ values. A call from the page goes through parse_message, and its outcome goes back through
 * reply_envelope or refusal_envelope; events travel the other way as a script from emit_script.
 * local_file_path separately turns a local-file URL back into a path. The functions keep no state
 * between calls.
 */
#include "platform/shell/bridge_shim.h"

#include <fmt/format.h>

#include "platform/assets.h"
#include "support/error.h"

// The shim's text, linked in by the generated assets.S (cmake/ui.cmake).
extern "C" {
extern const char vellano_bridge_shim_js[];
extern const char vellano_bridge_shim_js_end[];
}

namespace vellano::platform::shell {
namespace {

using OJson = nlohmann::ordered_json;

std::string dump(const OJson& j) {
  // Texts from the core are not guaranteed to be valid UTF-8; a bad byte must not turn a
  // reply into an exception.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The shim is one function expression; calling it with its settings installs it.
std::string shim_with(const OJson& config) {
  // The text has no terminating NUL to rely on; its length is the distance between the two linked
  // symbols.
  std::string_view source(vellano_bridge_shim_js,
                          static_cast<std::size_t>(vellano_bridge_shim_js_end - vellano_bridge_shim_js));
  return fmt::format("{}({});\n", source, dump(config));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string window_script() {
  // A braced list of pairs that each start with a string becomes a JSON object, not an array; the
  // same form is used for the envelopes.
  return shim_with(OJson{{"transport", "webkit"}, {"handler", std::string(kMessageHandlerName)}});
}

std::string http_script(std::string_view token) {
  return shim_with(OJson{{"transport", "http"}, {"token", std::string(token)}});
}

BridgeMessage parse_message(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw support::Error("Geçersiz köprü iletisi");
  auto cmd = j.find("cmd");
  // The tests run in this order because get_ref throws the library's own exception when the value
  // is not a string.
  if (cmd == j.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    throw support::Error("Köprü iletisinde komut adı yok");
  }
  BridgeMessage message{cmd->get<std::string>(), nlohmann::json::object()};
  auto args = j.find("args");
  // An absent or null "args" keeps the empty object set above, so command code can rely on getting
  // an object.
  if (args != j.end() && !args->is_null()) {
    if (!args->is_object()) throw support::Error("Komut bağımsız değişkenleri bir nesne olmalı");
    message.args = std::move(*args);
  }
  return message;
}

std::string reply_envelope(const support::CommandReply& reply) {
  if (reply.ok) return dump(OJson{{"ok", true}, {"value", reply.value}});
  return dump(OJson{{"ok", false}, {"error", reply.error}});
}

std::string refusal_text(std::string_view cmd) { return fmt::format("Bu komuta izin verilmiyor: {}", cmd); }

std::string refusal_envelope(std::string_view cmd) {
  return dump(OJson{{"ok", false}, {"error", refusal_text(cmd)}});
}

std::string emit_script(std::string_view name, const nlohmann::ordered_json& payload) {
  // The guard makes the statement do nothing on a page where the shim has not been installed.
  return fmt::format("window.__vellanoEmit && window.__vellanoEmit({}, {});",
                     dump(OJson(std::string(name))), dump(payload));
}

std::optional<std::string> local_file_path(std::string_view uri) {
  std::string prefix = fmt::format("{}://localhost/", assets::kLocalFileScheme);
  if (!uri.starts_with(prefix)) return std::nullopt;
  std::string_view encoded = uri.substr(prefix.size());
  // Cut before decoding, so an escaped "?" or "#" stays in the file name: "%2Fa%3Fb?v=1" gives
  // "/a?b".
  if (auto cut = encoded.find_first_of("?#"); cut != std::string_view::npos) {
    encoded = encoded.substr(0, cut);
  }
  std::string path;
  path.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      // Both hex digits must lie inside the text: for "%4" i + 2 is 2 and the size is 2, so it is
      // refused, while "%41" has size 3 and gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= encoded.size()) return std::nullopt;
      int hi = hex_value(encoded[i + 1]);
      int lo = hex_value(encoded[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Tested after decoding, so it catches "%00" as well as a raw NUL, which would cut the path
    // short in C file calls.
    if (c == '\0') return std::nullopt;
    path.push_back(c);
  }
  // The slash that ends the prefix is not part of the path, so an absolute path brings its own:
  // "%2Fhome" gives "/home", while plain "home" is refused.
  if (path.empty() || path.front() != '/') return std::nullopt;
  return path;
}

}  // namespace vellano::platform::shell
