/*
 * Brings stored tunnel settings into a state the provider selection can work with, and decides
 * when a cached ngrok address is to be dropped. The migration reads the settings first, derives
 * independent decisions from those values, and only then writes, so no write influences another
 * decision. The second function touches no storage and judges only its arguments.
 */
#include "tunnel/migration.h"

#include <optional>

#include "settings/store.h"
#include "support/ascii.h"
#include "support/log.h"
#include "tunnel/programs.h"
#include "tunnel/providers.h"
#include "turkish/text.h"

namespace vellano::tunnel {

namespace {

std::string trim(std::string_view s) { return std::string(turkish::trim_unicode_space(s)); }

}  // namespace

// Returns false when no rule matched, true when at least one did, even if a write failed. Once the
// writes are stored, a second run finds "auto" and empty addresses and returns false.
bool migrate_tunnel_settings_for_cloudflare(db::Connection& conn) {
  // An absent setting reads as "", while a failed read gives nullopt; the rules below need that
  // difference, so an unreadable value is never taken for an empty one.
  auto get = [&](const char* key) -> std::optional<std::string> {
    try {
      return settings::store::get_setting(conn, key).value_or("");
    } catch (const std::exception& e) {
      support::log_line("Tünel ayarı okunamadı ({}): {}", key, e.what());
      return std::nullopt;
    }
  };
  auto put = [&](const char* key, const std::string& value) {
    try {
      settings::store::set_setting(conn, key, value);
    } catch (const std::exception&) {
    }
  };
  const auto provider_raw = get("tunnel_provider");
  const auto url_raw = get("public_download_url");
  const auto cf_url_raw = get("cloudflared_url");
  const std::string p = support::ascii_lower(trim(provider_raw.value_or("")));
  bool to_auto = false;
  if (provider_raw) {
    if (p.empty()) {
      to_auto = true;
    } else if (p == "ngrok") {
      // Only an installation that has no token anywhere moves away from ngrok.
      const auto token = get("ngrok_authtoken");
      // A failed token read leaves the provider as it is: " NGROK " becomes "ngrok", but a nullopt
      // token keeps to_auto false.
      to_auto = token && resolve_ngrok_authtoken(*token).empty();
    } else if (p == "cloudflared") {
      const auto token = get("cloudflared_token");
      to_auto = token && cf_url_raw && !cloudflare_named_config(*token, *cf_url_raw);
    }
  }
  const std::string cf = cf_url_raw ? trim(*cf_url_raw) : std::string();
  const bool drop_example = !cf.empty() && is_placeholder_cloudflare_url(cf);
  // Excludes the example address, so at most one of the two cloudflared_url resets runs.
  const bool drop_invalid = !cf.empty() && !drop_example && !is_valid_named_tunnel_url(cf);
  const bool drop_ngrok = url_raw && support::ascii_lower(*url_raw).find("ngrok") != std::string::npos;
  if (!to_auto && !drop_example && !drop_invalid && !drop_ngrok) return false;
  if (to_auto) {
    put("tunnel_provider", "auto");
    support::log_line(
        "Tünel: sağlayıcı otomatik (bore) olarak ayarlandı — Cloudflare için domain hazır olunca token girin");
  }
  if (drop_example) {
    put("cloudflared_url", "");
    support::log_line("Tünel: örnek Cloudflare adresi temizlendi");
  }
  if (drop_invalid) {
    put("cloudflared_url", "");
    support::log_line("Tünel: geçersiz Cloudflare adresi temizlendi (alt alan gerekli, örn. indir.studyoadi.com.tr)");
  }
  if (drop_ngrok) {
    put("public_download_url", "");
    support::log_line("Tünel: eski ngrok adresi temizlendi");
  }
  return true;
}

bool should_clear_ngrok_cache_for_auto_cloudflare(const std::string& tunnel_provider, const std::string& address,
                                                  bool cloudflared_found) {
  if (!cloudflared_found) return false;
  const std::string p = support::ascii_lower(trim(tunnel_provider));
  // Any other provider, such as "bore", keeps its cached address.
  if (p != "" && p != "auto" && p != "ngrok" && p != "cloudflared") return false;
  return support::ascii_lower(address).find("ngrok") != std::string::npos;
}

}  // namespace vellano::tunnel
