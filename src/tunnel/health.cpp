#include "tunnel/health.h"

#include <chrono>

#include "support/http.h"
#include "tunnel/hosts.h"
#include "turkish/text.h"

namespace vellano::tunnel {

bool is_customer_tunnel(const std::string& address) {
  const std::string lower = turkish::unicode_lowercase(address);
  return lower.find(kLocaltunnelShortHost) == std::string::npos &&
         lower.find(kLocaltunnelLongHost) == std::string::npos;
}

bool verify_tunnel_health(const std::string& address) {
  if (!is_customer_tunnel(address)) return false;
  std::string_view base = turkish::trim_unicode_space(address);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  support::http::Request req;
  req.url = std::string(base) + "/health";
  req.timeout = std::chrono::seconds(8);
  req.connect_timeout = std::chrono::seconds(8);
  req.max_redirects = 3;
  req.max_body = 1u << 20;
  req.headers = {{"Bypass-Tunnel-Reminder", "true"}, {"ngrok-skip-browser-warning", "true"}};
  try {
    const auto res = support::http::request(req);
    if (res.status < 200 || res.status > 299) return false;
    return res.body.find("Vellano OK") != std::string::npos || res.body.find("Ostrevane OK") != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

bool verify_customer_tunnel_health(const std::string& address) { return verify_tunnel_health(address); }

}  // namespace vellano::tunnel
