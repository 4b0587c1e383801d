#include "commands/settings.h"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "branding/paths.h"
#include "branding/presets.h"
#include "db/connection.h"
#include "mail/smtp.h"
#include "platform/data_dir.h"
#include "platform/fs.h"
#include "settings/store.h"
#include "support/ascii.h"
#include "support/bridge_types.h"
#include "support/error.h"
#include "support/sys_error.h"
#include "support/utf8.h"
#include "tunnel/manager.h"
#include "turkish/text.h"
#include "workspace/reset.h"

namespace vellano::commands::settings {

namespace fs = std::filesystem;
using vellano::settings::AppSettings;

namespace {

constexpr const char* kOnboardingKey = "onboarding_complete";

// Saves of the record run one at a time, each from its load of the old record to its
// restart decision, so two saves never decide from the same old record.
std::mutex g_save_mu;

bool tunnel_settings_changed(const AppSettings& a, const AppSettings& b) {
  return a.tunnel_provider != b.tunnel_provider || a.cloudflared_token != b.cloudflared_token ||
         a.cloudflared_url != b.cloudflared_url || a.ngrok_authtoken != b.ngrok_authtoken;
}

// Whether a save restarts the tunnel. A chosen program (bore, cloudflared, ngrok) is
// started again unless it is the program running now and no tunnel setting changed, so
// that saving brings back a tunnel that is down or runs another program; any other choice
// ("auto", "none", a word the tunnel does not know) restarts only on a change.
bool restart_wanted(const AppSettings& old, const AppSettings& now, tunnel::TunnelManager* manager) {
  const bool changed = tunnel_settings_changed(old, now);
  const std::string chosen = support::ascii_lower(support::trim_space_tab_newline(now.tunnel_provider));
  if (chosen != "bore" && chosen != "cloudflared" && chosen != "ngrok") return changed;
  if (changed || !manager) return true;
  const tunnel::TunnelStatus status = manager->status();
  // A stopped or failed tunnel keeps the name of the program it last ran, and a program
  // that died keeps its status until the supervisor notices: only a status that shows it
  // running over a program that runs counts as running that program.
  const bool running_it = status.running && status.provider &&
                          support::ascii_lower(support::trim_space_tab_newline(*status.provider)) == chosen &&
                          manager->program_running();
  return !running_it;
}

std::optional<std::string> allowed_extension(const fs::path& p) {
  std::string ext = p.extension().string();
  if (ext.size() < 2) return std::nullopt;
  ext = support::ascii_lower(ext.substr(1));
  for (const char* allowed : kProfileImageExtensions) {
    if (ext == allowed) return ext;
  }
  return std::nullopt;
}

void store_profile_path(state::AppState& state, const std::string& path) {
  std::lock_guard save_lock(g_save_mu);
  auto guard = state.db->lock();
  AppSettings s = vellano::settings::load_settings(guard.conn());
  s.profile_image_path = path;
  vellano::settings::save_settings(guard.conn(), s);
}

// Reads the record once before a command touches the stored pictures: a record that
// cannot be read (a locked secret store) then fails the command with the pictures as
// they were, instead of after they were replaced or removed.
void require_readable_settings(state::AppState& state) {
  auto guard = state.db->lock();
  (void)vellano::settings::load_settings(guard.conn());
}

[[noreturn]] void file_error(const std::error_code& ec) { throw support::Error(support::errno_text(ec.value())); }

}  // namespace

nlohmann::ordered_json to_json(const SettingsSaveResult& r) {
  nlohmann::ordered_json j;
  j["workspace_reset"] = r.workspace_reset;
  j["tunnel_restarted"] = r.tunnel_restarted;
  return j;
}

AppSettings get_settings(state::AppState& state) {
  auto guard = state.db->lock();
  return vellano::settings::load_settings(guard.conn());
}

std::string test_smtp(state::AppState& state) {
  const AppSettings settings = get_settings(state);
  return mail::smtp::test_smtp(settings);
}

SettingsSaveResult save_settings(const std::shared_ptr<support::EventSink>& events, state::AppState& state,
                                 const AppSettings& settings) {
  std::lock_guard save_lock(g_save_mu);
  SettingsSaveResult result;
  AppSettings old;
  {
    auto guard = state.db->lock();
    db::Connection& conn = guard.conn();
    old = vellano::settings::load_settings(conn);
    result.workspace_reset = branding::normalize_preset(old.workspace_preset) !=
                             branding::normalize_preset(settings.workspace_preset);
    // The reset runs inside the save's own transaction: one rollback undoes both and puts
    // the secrets the save had already replaced back.
    std::function<void(db::Connection&)> reset;
    if (result.workspace_reset) reset = workspace::reset_workspace_tables;
    vellano::settings::save_settings(conn, settings, reset);
  }
  if (result.workspace_reset) workspace::clear_delivery_cache();

  // The tunnel manager is asked without the database mutex.
  // The manager empties the stored address itself, and only for a restart it makes.
  if (state.tunnel && restart_wanted(old, settings, state.tunnel.get()))
    result.tunnel_restarted = state.tunnel->restart_later(state, events);
  return result;
}

void reset_onboarding(state::AppState& state) {
  auto guard = state.db->lock();
  vellano::settings::store::set_setting(guard.conn(), kOnboardingKey, "false");
}

void complete_onboarding(state::AppState& state) {
  auto guard = state.db->lock();
  vellano::settings::store::set_setting(guard.conn(), kOnboardingKey, "true");
}

bool is_onboarding_complete(state::AppState& state) {
  try {
    auto guard = state.db->lock();
    auto v = vellano::settings::store::get_setting(guard.conn(), kOnboardingKey);
    return v && *v == "true";
  } catch (const std::exception&) {
    return false;
  }
}

void remove_stored_profile_images() {
  const fs::path dir = branding::resolve_app_data_dir();
  for (const char* ext : kProfileImageExtensions) {
    const fs::path p = dir / (std::string("profile-avatar.") + ext);
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(p, ec))) fs::remove(p, ec);
  }
}

std::string set_profile_image(state::AppState& state, const std::string& source_path) {
  const fs::path source(std::string(turkish::trim_unicode_space(source_path)));
  std::error_code ec;
  if (source.empty() || !fs::is_regular_file(source, ec)) throw support::Error("Dosya bulunamadı");
  const auto ext = allowed_extension(source);
  if (!ext) throw support::Error("Yalnızca PNG, JPG, WEBP veya GIF seçin");

  require_readable_settings(state);

  const fs::path target = branding::resolve_app_data_dir() / ("profile-avatar." + *ext);
  const fs::path dir = target.parent_path();
  if (dir.empty()) throw support::Error("Profil klasörü oluşturulamadı");
  platform::data_dir::create_private_dir(dir);

  // The picture is read whole before anything is removed: the source may be the stored
  // picture that the removal below deletes.
  errno = 0;
  const auto data = platform::fs::read_file(source.string());
  if (!data) file_error(std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
  remove_stored_profile_images();
  platform::fs::replace_file(dir.string(), target.filename().string(), *data, 0600);

  const std::string text = support::valid_utf8(target.string());
  store_profile_path(state, text);
  return text;
}

void clear_profile_image(state::AppState& state) {
  require_readable_settings(state);
  remove_stored_profile_images();
  store_profile_path(state, "");
}

}  // namespace vellano::commands::settings

namespace vellano::commands {

CommandList settings_rows() {
  namespace s = settings;
  using nlohmann::ordered_json;
  using C = CommandContext;
  return {
      sync("get_settings", {}, [](C& c, const Args&) { return vellano::settings::to_json(s::get_settings(c.state)); }),
      sync("save_settings", {key("settings", Kind::Record, Required)},
           [](C& c, const Args& a) {
             auto record = a.record("settings", vellano::settings::app_settings_from_json);
             return s::to_json(s::save_settings(c.events, c.state, record));
           }),
      sync("reset_onboarding", {},
           [](C& c, const Args&) {
             s::reset_onboarding(c.state);
             return nothing();
           }),
      sync("complete_onboarding", {},
           [](C& c, const Args&) {
             s::complete_onboarding(c.state);
             return nothing();
           }),
      sync("is_onboarding_complete", {},
           [](C& c, const Args&) { return ordered_json(s::is_onboarding_complete(c.state)); }),
      sync("set_profile_image", {key("sourcePath", Kind::Text, Required)},
           [](C& c, const Args& a) { return ordered_json(s::set_profile_image(c.state, a.text("sourcePath"))); }),
      sync("clear_profile_image", {},
           [](C& c, const Args&) {
             s::clear_profile_image(c.state);
             return nothing();
           }),
      // On the pool: a slow mail server would hold every synchronous command.
      long_running("test_smtp", "İşlem iptal: {}", {},
                   [](const Args&) -> LongWork {
                     return [](C& c) { return ordered_json(s::test_smtp(c.state)); };
                   }),
  };
}

}  // namespace vellano::commands
