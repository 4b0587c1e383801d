/*
 * Decides whether a public tunnel address reaches this server, and rewrites bore relay addresses
 * to a numeric host. A customer check goes through prepare_bore_customer_url, then the
 * interception test, then verify_tunnel_health, while the live check of a bore tunnel asks the
 * manager about its child instead. Host names and time limits come from config(), and a failed
 * request turns into a plain no or an empty result.
 */
#include "tunnel/health.h"

#include <arpa/inet.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "public_address/address.h"
#include "settings/store.h"
#include "support/ascii.h"
#include "support/http.h"
#include "support/log.h"
#include "support/stop.h"
#include "tunnel/config.h"
#include "tunnel/manager.h"
#include "turkish/text.h"

namespace vellano::tunnel {

namespace {

std::string health_address(const std::string& address) {
  std::string_view base = turkish::trim_unicode_space(address);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/health";
}

// A GET of the address's health page, bounded by the configured health timeout.
support::http::Request health_request(const std::string& address, const Config& c, long max_redirects) {
  support::http::Request req;
  req.url = health_address(address);
  req.timeout = c.health_timeout;
  req.connect_timeout = c.health_timeout;
  req.max_redirects = max_redirects;
  req.max_body = 1u << 20;
  req.resolve = c.resolve;
  return req;
}

// An empty needle counts as not found: std::string::find would match it everywhere, and an unset
// host name would then match every address.
bool contains(const std::string& hay, const std::string& needle) {
  return !needle.empty() && hay.find(needle) != std::string::npos;
}

bool is_ipv4_literal(const std::string& text) {
  in_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

}  // namespace

bool is_relay_address(const std::string& address) {
  return contains(support::ascii_lower(address), support::ascii_lower(config().relay_host));
}

bool is_customer_tunnel(const std::string& address) {
  const Config c = config();
  // Just the address is lower-cased here, so the configured localtunnel hosts must already be in
  // lower case to match.
  const std::string lower = turkish::unicode_lowercase(address);
  return !contains(lower, c.localtunnel_short_host) && !contains(lower, c.localtunnel_long_host);
}

bool verify_tunnel_health(const std::string& address) {
  if (!is_customer_tunnel(address)) return false;
  support::http::Request req = health_request(address, config(), 3);
  req.headers = {{"Bypass-Tunnel-Reminder", "true"}, {"ngrok-skip-browser-warning", "true"}};
  try {
    const auto res = support::http::request(req);
    if (res.status < 200 || res.status > 299) return false;
    // A 2xx status is not enough, since some other page could answer with it; the body has to
    // carry one of the two markers.
    return res.body.find("Vellano OK") != std::string::npos || res.body.find("Ostrevane OK") != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> resolve_bore_pub_ip_via_doh() {
  const Config c = config();
  support::http::Request req;
  req.url = c.doh_url + "?name=" + c.relay_host + "&type=A";
  req.timeout = c.doh_timeout;
  req.connect_timeout = c.doh_timeout;
  req.max_body = 1u << 20;
  req.resolve = c.resolve;
  req.headers = {{"accept", "application/dns-json"}};
  try {
    const auto res = support::http::request(req);
    const auto j = nlohmann::json::parse(res.body);
    if (!j.is_object() || !j.contains("Answer")) return std::nullopt;
    const auto& answers = j.at("Answer");
    if (!answers.is_array()) return std::nullopt;
    // Every answer must carry its data text, or the reply counts as none.
    for (const auto& a : answers) {
      if (!a.is_object() || !a.contains("data") || !a.at("data").is_string()) return std::nullopt;
    }
    // Given a number with the block prefix, a host name and another number, in that order, the
    // third is returned: the first is skipped by its prefix and the second is no IPv4 literal.
    for (const auto& a : answers) {
      const std::string data = a.at("data").get<std::string>();
      if (data.empty()) continue;
      if (!c.block_prefix.empty() && data.rfind(c.block_prefix, 0) == 0) continue;
      // The answer is put into bore's command line and into customer links: only a
      // plain IPv4 literal is taken.
      if (!is_ipv4_literal(data)) continue;
      return data;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::string prepare_bore_customer_url(const std::string& address, const TunnelManager* manager) {
  const Config c = config();
  std::string url = address;
  if (!support::ascii_istarts_with(url, "http://") && !support::ascii_istarts_with(url, "https://")) {
    url = "http://" + url;
  }
  if (!is_relay_address(url)) return url;
  std::string host = manager ? manager->bore_publish_host() : std::string();
  if (host.empty() || host == c.relay_host) {
    host = resolve_bore_pub_ip_via_doh().value_or(c.relay_host);
  }
  if (host == c.relay_host) return url;
  // The relay name as written (any letter case) is replaced.
  std::string out;
  const std::string lower = support::ascii_lower(url);
  const std::string needle = support::ascii_lower(c.relay_host);
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = lower.find(needle, pos);
    if (hit == std::string::npos) break;
    out.append(url, pos, hit - pos);
    out += host;
    pos = hit + needle.size();
  }
  out.append(url, pos, std::string::npos);
  return out;
}

bool is_isp_intercepted_bore_url(const std::string& address) {
  const Config c = config();
  if (!is_relay_address(address)) return false;
  // No redirects are followed, because the redirect itself is the sign looked for.
  const support::http::Request req = health_request(address, c, 0);
  try {
    const auto res = support::http::request(req);
    if (res.status >= 300 && res.status <= 399) {
      const std::string location = support::ascii_lower(res.location);
      for (char ch : location) {
        if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7e) return false;
      }
      return contains(location, "landpage") || contains(location, c.block_prefix);
    }
    return res.status == 400;
  } catch (const std::exception&) {
    return false;
  }
}

// Once the host is a number, the interception test returns without a request, as the address no
// longer names the relay. If it still does, the name lookup and two requests can take about 6 + 8
// + 8 = 22 s with the default limits.
bool verify_customer_tunnel_health(const std::string& address, const TunnelManager* manager) {
  const std::string rebased = prepare_bore_customer_url(address, manager);
  if (is_isp_intercepted_bore_url(rebased)) return false;
  return verify_tunnel_health(rebased);
}

bool tunnel_is_healthy(const std::string& address, const std::optional<std::string>& provider,
                       TunnelManager& manager) {
  if (!is_customer_tunnel(address)) return false;
  // child_running goes through poll_child, so this check also reaps a child that has exited and
  // empties its slot.
  if ((provider && *provider == "bore") || is_relay_address(address)) return manager.child_running();
  return verify_tunnel_health(address);
}

void check_cached_public_url(const std::string& address, const db::SharedDb& db) {
  // The slow check runs before the lock is taken. The setting is read under the lock afterwards,
  // so an address stored meanwhile is not wiped; `address` must be in normalized form, since it is
  // compared with the normalized setting.
  if (verify_customer_tunnel_health(address)) return;
  // A check cut off by the program's stop says nothing about the address.
  if (support::stop::current().stop_requested()) return;
  try {
    auto g = db->lock();
    const std::string stored =
        public_address::normalize_public_download_base(
            settings::store::get_setting(g.conn(), "public_download_url").value_or(""));
    if (stored != address) return;
    try {
      settings::store::set_setting(g.conn(), "public_download_url", "");
    } catch (const std::exception&) {
    }
    g.unlock();
    support::log_line("Çevrimdışı müşteri adresi temizlendi — tünel yeniden kurulacak: {}", address);
  } catch (const std::exception&) {
  }
}

}  // namespace vellano::tunnel
