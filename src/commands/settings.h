// The commands behind the settings screens and the first-run wizard: reading and saving
// the settings record (with the workspace reset and the tunnel restart it may set off),
// the onboarding flag and the studio's profile picture.
//
// Every command takes the database mutex itself for its database work only (the caller
// must not hold it) and throws support::Error whose what() is the text the command
// answers.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/rows.h"
#include "settings/settings.h"
#include "state/app_state.h"

#include "support/bridge_types.h"

namespace vellano::commands {

// The rows of the settings, onboarding and profile-picture commands.
CommandList settings_rows();

}  // namespace vellano::commands

namespace vellano::commands::settings {

struct SettingsSaveResult {
  bool workspace_reset = false;
  bool tunnel_restarted = false;
};

// {workspace_reset, tunnel_restarted}.
nlohmann::ordered_json to_json(const SettingsSaveResult& result);

// The profile picture extensions, in the order stored pictures are removed.
inline constexpr const char* kProfileImageExtensions[] = {"png", "jpg", "jpeg", "webp", "gif"};

// Command `get_settings`: the stored record, secrets included (it goes to the app's own
// window only). Throws the error of a read that fails (the secret store among them).
vellano::settings::AppSettings get_settings(state::AppState& state);

// Command `save_settings`. When the normalised workspace preset changes ("Wedding" and
// "wedding" are one preset), the workspace reset runs in the same transaction as the
// save, and the delivery cache folder is cleared after the commit; a failure rolls both
// back and leaves every record as it was. The tunnel is restarted when one of the tunnel
// settings (tunnel_provider, cloudflared_token, cloudflared_url, ngrok_authtoken) changed
// byte for byte, and, when the chosen program (tunnel_provider trimmed and lower-cased)
// is "bore", "cloudflared" or "ngrok", also unless the tunnel's status shows that very
// program running and its program runs. The restart is TunnelManager::restart_later,
// which empties `public_download_url` and starts the chosen program whatever ended the
// last one, publishing its status to `events`; `tunnel_restarted` says whether a restart
// is under way (false once the program is ending). The database mutex is not held while
// the tunnel manager is called.
SettingsSaveResult save_settings(const std::shared_ptr<support::EventSink>& events, state::AppState& state,
                                 const vellano::settings::AppSettings& settings);

// Commands `reset_onboarding` / `complete_onboarding`: store "false" / "true" under
// `onboarding_complete`. Throws the database error.
void reset_onboarding(state::AppState& state);
void complete_onboarding(state::AppState& state);

// Command `is_onboarding_complete`: true only when the stored value is exactly "true";
// no row or any error gives false.
bool is_onboarding_complete(state::AppState& state);

// Command `set_profile_image`: copies the picture at the trimmed `source_path` into the
// data folder as "profile-avatar.{lower-case extension}" (through a temporary name, so
// choosing the stored picture again keeps it), removes the other stored pictures and
// stores the path in `profile_image_path`. The settings record is read before any file is
// touched, so a record that cannot be read fails the command with the stored picture
// kept. Returns the stored path. Fails with
// "Dosya bulunamadı" (not a regular file), "Yalnızca PNG, JPG, WEBP veya GIF seçin"
// (extension), the file system's text (folder or copy), or the database error (the
// copied picture then stays). The file work runs without the database mutex.
std::string set_profile_image(state::AppState& state, const std::string& source_path);

// Command `clear_profile_image`: reads the settings record (its error fails the command
// before anything is removed), removes the stored pictures and empties
// `profile_image_path`. Throws the database error of the read or the save.
void clear_profile_image(state::AppState& state);

// Command `test_smtp`: loads the stored settings under the database mutex, releases it,
// then sends the test mail (mail::smtp::test_smtp) and returns its confirmation. Runs on
// the blocking pool: a slow server holds the call for up to the mail time-outs. Throws
// the settings read error or the test's error.
std::string test_smtp(state::AppState& state);

// Deletes every "profile-avatar.{ext}" regular file of the data folder; failures are
// ignored. Must not run under the database mutex.
void remove_stored_profile_images();

}  // namespace vellano::commands::settings
