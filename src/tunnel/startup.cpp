/*
 * Prepares the tunnel before its supervisor runs. A pass looks for cloudflared, then under the
 * database lock migrates the settings and blanks a stored address that is out of date. The local
 * address carries the outcome: if it is still non-empty after the lock is gone, the manager adopts
 * it and may start a check on it. A database failure is logged and only empties address, so the
 * supervisor is still started unless a stop was requested.
 */
#include "tunnel/startup.h"

#include <utility>

#include "public_address/address.h"
#include "settings/store.h"
#include "support/ascii.h"
#include "support/log.h"
#include "tunnel/config.h"
#include "tunnel/health.h"
#include "tunnel/migration.h"
#include "tunnel/programs.h"
#include "turkish/text.h"

namespace vellano::tunnel {

namespace {

std::string trim(std::string_view s) { return std::string(turkish::trim_unicode_space(s)); }

}  // namespace

void run_startup_maintenance(std::shared_ptr<TunnelManager> manager, state::AppState state,
                             std::shared_ptr<support::EventSink> events, std::stop_token stop) {
  // The probe runs a program: never under the database mutex.
  const bool cloudflared_found = find_cloudflared().has_value();
  const Config c = config();
  std::string address;
  try {
    auto g = state.db->lock();
    const bool changed = migrate_tunnel_settings_for_cloudflare(g.conn());
    std::string provider;
    bool read_ok = true;
    try {
      address = settings::store::get_setting(g.conn(), "public_download_url").value_or("");
      provider = settings::store::get_setting(g.conn(), "tunnel_provider").value_or("auto");
    } catch (const std::exception& e) {
      support::log_line("Tünel ayarları okunamadı: {}", e.what());
      read_ok = false;
      // The address may already have been read when reading the provider throws; emptying it keeps
      // a half-read pair from being adopted.
      address.clear();
    }
    if (read_ok) {
      // A migration that changed something clears the stored address whatever its host is.
      if (changed || should_clear_ngrok_cache_for_auto_cloudflare(provider, address, cloudflared_found)) {
        try {
          // A failed write is ignored: address is emptied below anyway, so this run does not adopt
          // the old one even if it stays stored.
          settings::store::set_setting(g.conn(), "public_download_url", "");
        } catch (const std::exception&) {
        }
        support::log_line("Otomatik mod: eski ngrok adresi temizlendi — bore tüneli tercih edilecek");
        address.clear();
      } else {
        const std::string lower = turkish::unicode_lowercase(address);
        if (lower.find(c.localtunnel_short_host) != std::string::npos ||
            lower.find(c.localtunnel_long_host) != std::string::npos) {
          try {
            settings::store::set_setting(g.conn(), "public_download_url", "");
          } catch (const std::exception&) {
          }
          support::log_line("Eski localtunnel adresi temizlendi — ngrok/bore ile yenilenecek");
          address.clear();
        }
      }
    }
  } catch (const std::exception& e) {
    support::log_line("Tünel bakımı atlandı: {}", e.what());
    address.clear();
  }
  address = trim(address);
  if (!address.empty()) {
    manager->set_cached_url(address);
    // An address on the relay host is adopted but gets no check thread.
    if (support::ascii_lower(address).find(support::ascii_lower(c.relay_host)) == std::string::npos) {
      const std::string base = public_address::normalize_public_download_base(address);
      // The closure owns copies of the base and the database pointer, so it can outlive this
      // function.
      manager->start_cached_address_check([base, db = state.db] { check_cached_public_url(base, db); }, stop);
    }
  }
  if (stop.stop_requested()) return;
  manager->start_supervisor(std::move(state), std::move(events), std::move(stop));
}

}  // namespace vellano::tunnel
