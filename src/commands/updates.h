// The two update commands, `check_app_update_cmd` and `install_app_update_cmd`, and the
// configuration they hand the updater: the built-in service address, the release key,
// the running version and the install paths.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/install.h"
#include "commands/rows.h"
#include "state/app_state.h"
#include "updater/updater.h"

namespace vellano::commands {

// The rows of check_app_update_cmd and install_app_update_cmd.
CommandList update_rows();

}  // namespace vellano::commands

namespace vellano::commands::updates {

// The configuration of this build: vellano::settings::kDefaultServiceUrl, the release key,
// VELLANO_VERSION, the running bundle, the desktop's folders, "{home}/.local/opt/Vellano"
// and the single-instance lock of the database's folder.
updater::UpdaterConfig current_updater_config(const state::AppState& state);

// Command `check_app_update_cmd` (long): the AppUpdateInfo.
nlohmann::ordered_json check_app_update_cmd(state::AppState& state);

// Command `install_app_update_cmd` (long) {downloadUrl?}: installs, then starts the exit
// thread (800 ms, then exit(0)) and answers "restart". On failure nothing exits.
nlohmann::ordered_json install_app_update_cmd(state::AppState& state, const std::optional<std::string>& download_url,
                                              const install::ExitCallback& exit);

#ifdef VELLANO_TEST_BUILD
namespace testing {
// Makes current_updater_config answer `config` (none: the build's own again).
void override_config(std::optional<updater::UpdaterConfig> config);
}  // namespace testing
#endif

}  // namespace vellano::commands::updates
