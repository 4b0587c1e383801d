/*
 * Builds the updater's configuration afresh for each command and runs the check or the
 * installation with it. The exit thread is started only after the updater has returned without
 * throwing. In test builds a stored override can take the place of the whole configuration.
 */
#include "commands/updates.h"

#include <mutex>

#include "installer/bundle.h"
#include "settings/settings.h"
#include "platform/instance_lock.h"
#include "support/error.h"
#include "updater/release_key.h"

namespace vellano::commands::updates {

namespace {

#ifdef VELLANO_TEST_BUILD
// Guards g_override, since pool threads read it while a test may set it from its own thread.
std::mutex g_override_mu;
std::optional<updater::UpdaterConfig> g_override;
#endif

}  // namespace

updater::UpdaterConfig current_updater_config(const state::AppState& state) {
#ifdef VELLANO_TEST_BUILD
  {
    std::lock_guard<std::mutex> lock(g_override_mu);
    if (g_override) return *g_override;
  }
#endif
  updater::UpdaterConfig c;
  c.builtin_base = vellano::settings::kDefaultServiceUrl;
  c.public_key.assign(updater::kReleasePublicKey.begin(), updater::kReleasePublicKey.end());
  c.current_version = VELLANO_VERSION;
  c.running_bundle = installer::resolve_app_bundle();
  c.folders = installer::current_user_folders();
  auto destination = installer::default_install_destination();
  // Without a destination the field stays empty, which install_app_update_cmd takes as having
  // nowhere to install unless a running bundle was found.
  if (destination) c.default_destination = *destination;
  std::filesystem::path data_dir = std::filesystem::path(state.db->path()).parent_path();
  // A database path without a folder, such as "app.db", has an empty parent; "." then stands for
  // the working directory, so the lock path is still built from a folder.
  if (data_dir.empty()) data_dir = ".";
  c.lock_file = platform::instance_lock_path(data_dir);
  return c;
}

nlohmann::ordered_json check_app_update_cmd(state::AppState& state) {
  return updater::to_json(updater::check_app_update(*state.db, current_updater_config(state)));
}

nlohmann::ordered_json install_app_update_cmd(state::AppState& state, const std::optional<std::string>& download_url,
                                              const install::ExitCallback& exit) {
  const updater::UpdaterConfig config = current_updater_config(state);
  if (config.default_destination.empty() && !config.running_bundle) throw support::Error(install::kNoBundleText);
  std::string answer = updater::install_app_update(*state.db, config, download_url);
  // An exception from the updater skips this line, so the program keeps running after a failed
  // installation.
  install::start_exit_thread(install::tasks_of(state), exit);
  return nlohmann::ordered_json(answer);
}

#ifdef VELLANO_TEST_BUILD
namespace testing {
void override_config(std::optional<updater::UpdaterConfig> config) {
  std::lock_guard<std::mutex> lock(g_override_mu);
  g_override = std::move(config);
}
}  // namespace testing
#endif

}  // namespace vellano::commands::updates

namespace vellano::commands {

CommandList update_rows() {
  using C = CommandContext;
  return {
      long_running("check_app_update_cmd", "Güncelleme kontrolü hatası: {}", {},
                   [](const Args&) -> LongWork { return [](C& c) { return updates::check_app_update_cmd(c.state); }; }),
      long_running("install_app_update_cmd", "Güncelleme hatası: {}", {key("downloadUrl", Kind::Text, Optional)},
                   [](const Args& a) -> LongWork {
                     return [url = a.opt_text("downloadUrl")](C& c) {
                       return updates::install_app_update_cmd(c.state, url, c.exit);
                     };
                   }),
  };
}

}  // namespace vellano::commands
