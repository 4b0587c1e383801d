// The tunnel settings of older versions put right at start-up.
#pragma once

#include <string>

#include "db/connection.h"

namespace vellano::tunnel {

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

}  // namespace vellano::tunnel
