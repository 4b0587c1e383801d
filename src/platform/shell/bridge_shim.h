// The script that gives the page its command bridge, and the native side's half of the
// wire format it speaks.
//
// The page sees window.__VELLANO_BRIDGE__ (invoke, transformCallback, unregisterCallback,
// unlisten, localFileUrl). Event listening (plugin:event|listen, unlisten, emit, emit_to)
// is handled inside the page by the script itself; every other call goes to the native
// side as one message, the JSON text {"cmd": name, "args": {...}}, and is answered by
// one envelope, the JSON text {"ok":true,"value":...} or {"ok":false,"error":"..."}.
//
// In the window: register a script-message handler *with reply* named
// kMessageHandlerName, inject window_script() at document start in the main frame, answer
// each message with the envelope text as a JS string value
// (webkit_script_message_reply_return_value), and deliver events by evaluating
// emit_script(). The browser test server uses http_script() instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/bridge_types.h"

namespace vellano::platform::shell {

inline constexpr std::string_view kMessageHandlerName = "vellano";

// The script for the window: the shim bound to the script-message handler above.
std::string window_script();

// The script for the browser test server: the shim posting to "/__bridge?token=…" and
// reading events from "/__events?token=…" on the page's own origin.
std::string http_script(std::string_view token);

// One call from the page.
struct BridgeMessage {
  std::string cmd;
  nlohmann::json args;  // always an object when parse_message succeeds
};

// Reads the message text. A text that is not a JSON object with a non-empty string "cmd"
// and an object (or absent/null) "args" throws support::Error. Any thread.
BridgeMessage parse_message(std::string_view text);

// The reply envelope for a command's answer, as JSON text. Any thread.
std::string reply_envelope(const support::CommandReply& reply);

// The one text the page gets for a call the shell does not allow or does not know: a
// shell built-in outside the permitted few and a name that is no command alike.
std::string refusal_text(std::string_view cmd);

// The refusal envelope (error refusal_text(cmd)) for a call the shell does not allow or
// does not know.
std::string refusal_envelope(std::string_view cmd);

// A JavaScript statement that delivers one event to the page's listeners; evaluate it in
// the main frame. The name and payload are written as JSON literals, so any text is safe.
std::string emit_script(std::string_view name, const nlohmann::ordered_json& payload);

// The file path inside a local-file URL built by the page's localFileUrl
// ("asset://localhost/<percent-encoded path>"), with any "?…" or "#…" dropped. Gives
// nullopt for another scheme or host, a bad escape, an embedded NUL or a relative path.
// It does not check where the path points; the scheme handler decides what it may serve.
std::optional<std::string> local_file_path(std::string_view uri);

}  // namespace vellano::platform::shell
