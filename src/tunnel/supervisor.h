// The tunnel supervisor and the start-up maintenance pass.
//
// The supervisor is one long-running thread per process: it starts providers in order,
// waits for an address, watches and checks a live address, reconnects and backs off. It
// holds no lock while it waits, sleeps, checks or starts a provider; it takes the status
// lock only to change fields, `inner` only to poll the child, and the database mutex
// only to read a setting or clear public_download_url.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "db/connection.h"
#include "state/app_state.h"
#include "tunnel/manager.h"

namespace vellano::tunnel {

inline constexpr const char* kConnectingText = "İnternet bağlantısı kuruluyor...";
inline constexpr const char* kServerDownText =
    "Müşteri indirme sunucusu çalışmıyor: {} numaralı port başka bir program tarafından kullanılıyor.";

// The supervisor's body; returns when keep_running is cleared (the tunnel was stopped)
// or `stop` is stopped (the program ends), which also cuts its waits short.
void run_supervisor(std::shared_ptr<TunnelManager> manager, state::AppState state,
                    std::shared_ptr<support::EventSink> events, std::stop_token stop = {});

// Old tunnel settings put right (caller holds the database mutex): "ngrok" without any
// token, an empty choice, or "cloudflared" without a named tunnel becomes "auto"; an
// example or invalid cloudflared_url and an ngrok public_download_url are emptied, each
// with a log line. A setting that cannot be read decides nothing. Returns whether
// anything changed; write errors are ignored.
bool migrate_tunnel_settings_for_cloudflare(db::Connection& conn);

// Whether a stored ngrok address should give way to the automatic order: cloudflared is
// installed, the choice is empty, "auto", "ngrok" or "cloudflared", and the address
// names ngrok. Pure (the caller looked for cloudflared beforehand, outside the mutex).
bool should_clear_ngrok_cache_for_auto_cloudflare(const std::string& tunnel_provider, const std::string& address,
                                                  bool cloudflared_found);

// The start-up maintenance pass (run once on its own thread): the purge of non-customer
// e-mail sessions, the settings migration and clean-up under the database mutex, then
// the adoption of a stored address, its one-time check thread, and the supervisor (kept
// by the manager, under `stop`; not started when `stop` is already stopped).
void run_startup_maintenance(std::shared_ptr<TunnelManager> manager, state::AppState state,
                             std::shared_ptr<support::EventSink> events, std::stop_token stop = {});

}  // namespace vellano::tunnel
