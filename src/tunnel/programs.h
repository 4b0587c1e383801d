// The tunnel programs: which providers are tried and in which order, where each program
// is found, the bore download, and the small rules over the tunnel settings.
//
// The finders start each candidate once with a version argument and wait at most the
// probe limit (5 s), killing and reaping a probe that hangs. None of this may run under
// the database mutex, except where a function says it takes it itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "tunnel/manager.h"

namespace vellano::tunnel {

inline constexpr const char* kCloudflaredMissingText =
    "cloudflared bulunamadı. Cloudflare'in Linux paketini (.deb) kurun ya da programı ~/.local/bin içine koyun.";
inline constexpr const char* kBoreMissingText = "bore bulunamadı: ~/.local/bin/bore konumuna kurun";
inline constexpr const char* kNgrokMissingHint =
    "ngrok bulunamadı. ngrok'un Linux sürümünü kurun ya da programı ~/.local/bin içine koyun.";
inline constexpr const char* kInstallCloudflaredHint =
    "Müşteri bağlantısı için cloudflared kurun (Cloudflare'in .deb paketi ya da ~/.local/bin/cloudflared).";
inline constexpr const char* kNgrokTokenHint = "ngrok seçildi — lütfen Ayarlar'dan ngrok token girin.";

// The candidates of one program in lookup order: the configured fixed ones ("~/" is the
// home folder), then "{entry}/{name}" for every absolute PATH entry (relative entries are
// skipped). bore's data-folder copy is not among them.
std::vector<std::string> program_candidates(const std::vector<std::string>& fixed, const std::string& name);

// The first candidate that exits 0 for "--version" (cloudflared) or "version" (ngrok).
std::optional<std::string> find_cloudflared();
std::optional<std::string> find_ngrok();

// A program that exits 0 for "--version" and prints "bore" (any letter case) on its
// standard output.
bool is_valid_bore_binary(const std::string& path);

// The data folder's "bore".
std::filesystem::path data_folder_bore();

// The first candidate passing is_valid_bore_binary, the data-folder copy last; a
// data-folder copy that fails is deleted.
std::optional<std::string> find_bore();

// The ngrok token: the setting trimmed, else the first "authtoken:" value (quotes
// removed) of $XDG_CONFIG_HOME/ngrok/ngrok.yml (default ~/.config), then
// ~/.ngrok2/ngrok.yml; empty when none. Never fails.
std::string resolve_ngrok_authtoken(const std::string& setting);

// The named Cloudflare tunnel's (token, address), or none without a token or with an
// address that is_valid_named_tunnel_url refuses. Pure.
std::optional<std::pair<std::string, std::string>> cloudflare_named_config(const std::string& token_setting,
                                                                          const std::string& url_setting);
bool is_valid_named_tunnel_url(const std::string& text);
bool is_placeholder_cloudflare_url(const std::string& text);

// One settings key read under the database mutex (taken here). A failed read (a locked
// keyring) gives none after one log line naming the key; a missing key gives the empty
// text.
std::optional<std::string> read_setting(db::DbMutex& db, const std::string& key);

// The providers to try: "ngrok" → ngrok alone with a token, else nothing; "cloudflared"
// → cloudflared when found, then bore; anything else → bore, then cloudflared when found.
// bore is left out while the relay is blocked; the list is never empty but for "ngrok". Reads the settings under the database mutex (released before any probe);
// the ngrok token only for "ngrok". Writes the order to the log.
std::vector<TunnelProvider> provider_order(const state::AppState& state);

// The three programs found: {cloudflaredInstalled, ngrokInstalled, boreInstalled}, the
// probes run side by side (at most the probe limit in all). Never fails; needs no state.
struct TunnelToolsStatus {
  bool cloudflared = false;
  bool ngrok = false;
  bool bore = false;
};
TunnelToolsStatus tunnel_tools_status();
nlohmann::ordered_json to_json(const TunnelToolsStatus& t);

// The bore release archive of this machine's architecture ("bore-v0.6.0-x86_64-unknown-
// linux-musl.tar.gz" or the aarch64 one) and its expected digest (empty when unknown).
std::string bore_archive_name();
std::string bore_archive_digest();

// Installs bore into the data folder: refused before any request while the digest is
// unknown ("bore indirilemedi"); one GET (non-2xx: "bore indirme hatası: HTTP {}"), body
// capped, SHA-256 checked before unpacking, only a regular file "bore" at the archive's
// top written (temporary name, 0755, renamed), then probed. Throws support::Error with
// the Turkish reason. Takes no lock (its caller holds `inner`).
void download_bore();

}  // namespace vellano::tunnel
