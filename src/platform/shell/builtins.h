// The shell's own commands that the page may call through the bridge, named as
// "plugin:<group>|<command>": the open, save and message dialogs and the opener (open a
// path, reveal an item, open a URL). Event listening is handled inside the page by the
// bridge script; every other shell command is refused.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/bridge_types.h"
#include "platform/shell/dialogs.h"
#include "platform/shell/opener.h"

namespace vellano::platform::shell {

struct ShellServices {
  Dialogs* dialogs = nullptr;  // shown on the main thread
  Launcher launcher;
  // The current open-path scopes, asked for at each call (the user may move folders).
  std::function<OpenPathScopes()> open_path_scopes;
};

// True for a name of the shell's namespace ("plugin:…"), allowed or not.
bool is_shell_command(const std::string& cmd);

// True for the shell commands the page may call.
bool is_allowed_shell_command(const std::string& cmd);

// Runs an allowed shell command; `done` is called exactly once, from the main thread
// (dialogs) or a worker thread (opener). A refused name or bad arguments answer an error.
// Call on the main thread.
void call_shell_command(ShellServices& services, const std::string& cmd, const nlohmann::json& args,
                        support::ReplyFn done);

// The text of a refused shell command: the same refusal_text the bridge answers for a
// name it does not know.
std::string refused_shell_command_text(const std::string& cmd);

}  // namespace vellano::platform::shell
