/*
 * Picks the address that customer links are built on, or throws an error saying why there is none.
 * The tunnel's current address is tried first, then the stored setting; both are normalised,
 * filtered and tested through the tunnel health check. If neither passes, a request to the
 * program's own server decides whether an address may be used anyway, and after that the tunnel
 * status is polled for a limited time. The test switches at the top are process-wide atomics, read
 * by the filter and the polling loop.
 */
#include "tunnel/public_base.h"

#include <atomic>
#include <cstdint>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "delivery/server.h"
#include "public_address/address.h"
#include "settings/store.h"
#include "support/ascii.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/http.h"
#include "support/log.h"
#include "tunnel/health.h"
#include "tunnel/manager.h"
#include "turkish/text.h"

namespace vellano::tunnel {

namespace {

std::atomic<bool> g_accept_loopback{false};
std::atomic<long long> g_wait_total_ms{10'000};
std::atomic<long long> g_wait_step_ms{1'000};

// The host of a normalised base ("scheme://host[:port]"), in lower case, brackets kept.
std::string base_host(std::string_view base) {
  const auto sep = base.find("://");
  std::string_view rest = sep == std::string_view::npos ? base : base.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    return support::ascii_lower(rest.substr(0, close == std::string_view::npos ? rest.size() : close + 1));
  }
  return support::ascii_lower(rest.substr(0, rest.find(':')));
}

// Expects a host from base_host, already in lower case and with IPv6 brackets kept, as the
// comparisons are exact.
bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost") || host == "[::1]" || host == "[::]" ||
      host == "0.0.0.0") {
    return true;
  }
  // 127.0.0.0/8 in dotted form.
  if (host.rfind("127.", 0) != 0) return false;
  for (char c : host) {
    if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

bool is_test_loopback(const std::string& host) {
  return g_accept_loopback.load() && host.rfind("127.", 0) == 0 && is_loopback_host(host);
}

// GET http://127.0.0.1:{port}/health, 4 s: the program's own server answering.
bool self_check(std::uint16_t port) {
  try {
    support::http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    req.timeout = std::chrono::seconds(4);
    req.connect_timeout = std::chrono::seconds(4);
    req.max_body = 1u << 20;
    const auto res = support::http::request(req);
    // A success status alone is not enough: the body must hold a known marker, so another program
    // answering on this port does not count.
    return res.status >= 200 && res.status <= 299 &&
           (res.body.find("Vellano OK") != std::string::npos || res.body.find("Ostrevane OK") != std::string::npos);
  } catch (const std::exception&) {
    return false;
  }
}

// Clears public_download_url when it is stored as exactly this base (after trimming).
void clear_stored_if(db::DbMutex& db, const std::string& base) {
  try {
    // The setting is read again and cleared under one lock, so a different address stored since
    // the caller's settings were loaded is kept.
    auto g = db.lock();
    const auto raw = settings::store::get_setting(g.conn(), "public_download_url");
    if (raw && std::string(turkish::trim_unicode_space(*raw)) == base) {
      settings::store::set_setting(g.conn(), "public_download_url", "");
    }
  } catch (const std::exception&) {
    // A setting that cannot be cleared is checked again next time.
  }
}

std::string nonblank(const std::optional<std::string>& s) {
  if (!s || turkish::trim_unicode_space(*s).empty()) return std::string();
  return *s;
}

}  // namespace

bool is_usable_customer_base(const std::string& base) {
  if (base.empty()) return false;
  // The scheme test is case-sensitive, so callers normalise the address first.
  if (base.rfind("https://", 0) != 0 && base.rfind("http://", 0) != 0) return false;
  const std::string host = base_host(base);
  if (host.empty()) return false;
  const std::string lower = support::ascii_lower(base);
  if (!is_customer_tunnel(base)) return false;
  if (is_test_loopback(host)) return true;
  if (lower.find("localhost") != std::string::npos || lower.find("127.0.0.1") != std::string::npos) return false;
  return !is_loopback_host(host);
}

std::string ensure_public_download_url(const state::AppState& state, const settings::AppSettings& settings) {
  if (state.download_server && !state.download_server->listening())
    throw support::Error(fmt::format(kServerDownText, state.download_server->port()));
  auto& tunnel = *state.tunnel;
  const TunnelStatus first = tunnel.status();
  if (!first.running && !first.ready) throw support::Error(kTunnelOffText);

  const std::string status_url = nonblank(first.url);
  const std::string stored = std::string(turkish::trim_unicode_space(settings.public_download_url));
  std::vector<std::string> candidates;
  if (!status_url.empty()) candidates.push_back(status_url);
  // An identical stored address is left out so that it is not health-checked twice.
  if (!stored.empty() && stored != status_url) candidates.push_back(stored);

  std::set<std::string> failed;
  for (const auto& c : candidates) {
    const std::string base = public_address::normalize_public_download_base(c);
    // An unusable address is passed over without being marked as failed or cleared from the
    // settings.
    if (!is_usable_customer_base(base)) continue;
    if (verify_customer_tunnel_health(base, state.tunnel.get())) return base;
    support::log_line("Müşteri linki sağlık kontrolünden geçmedi: {}", base);
    failed.insert(base);
    clear_stored_if(*state.db, base);
  }

  const std::uint16_t port = state.download_server ? state.download_server->port() : delivery::DownloadServer::kPort;
  if (self_check(port)) {
    const std::string from_status = status_url.empty() ? std::string() : public_address::normalize_public_download_base(status_url);
    // The status address is accepted here even if its health check just failed, because the local
    // server has answered; a stored address that failed is not.
    if (is_usable_customer_base(from_status)) return from_status;
    const std::string from_stored = public_address::normalize_public_download_base(stored);
    if (is_usable_customer_base(from_stored) && !failed.count(from_stored)) return from_stored;
  }

  const auto total = std::chrono::milliseconds(g_wait_total_ms.load());
  const auto step = std::chrono::milliseconds(g_wait_step_ms.load());
  const auto start = support::clock::steady_now();
  // Rounds up: 2500 ms in steps of 1000 ms gives (2500 + 999) / 1000 = 3 rounds. A zero step gives
  // one round and avoids dividing by zero.
  const long long rounds = step.count() > 0 ? (total.count() + step.count() - 1) / step.count() : 1;
  // The elapsed time is tested as well as the count, since health checks can make a round last
  // much longer than its step.
  for (long long i = 0; i < rounds && support::clock::steady_now() - start < total; ++i) {
    // Read afresh each round, because the address may arrive, change or vanish while waiting.
    const TunnelStatus s = tunnel.status();
    if (!s.running && !s.ready) throw support::Error(kTunnelOffText);
    const std::string url = nonblank(s.url);
    if (!url.empty()) {
      const std::string base = public_address::normalize_public_download_base(url);
      if (is_usable_customer_base(base)) {
        if (verify_customer_tunnel_health(base, state.tunnel.get())) return base;
        // A ready tunnel is trusted even while its address does not answer from here.
        if (s.ready) return base;
      }
    }
    std::this_thread::sleep_for(step);
  }

  const TunnelStatus last = tunnel.status();
  // Ready, yet no round yielded a usable address. The blocked relay gets its own text; otherwise
  // the LinkUnreachable kind lets callers tell this case from a tunnel still starting.
  if (last.ready) {
    if (tunnel.bore_isp_blocked()) throw support::Error(kBoreBlockedText);
    throw support::Error(kUnreachableText, support::ErrorKind::LinkUnreachable);
  }
  throw support::Error(kTunnelNotReadyText);
}

#ifdef VELLANO_TEST_BUILD
namespace testing {
void accept_loopback_bases(bool accept) { g_accept_loopback.store(accept); }
// Each wait reads both values once before its loop, so a change affects later waits, not one
// already looping.
void set_tunnel_wait(std::chrono::milliseconds total, std::chrono::milliseconds step) {
  g_wait_total_ms.store(total.count());
  g_wait_step_ms.store(step.count());
}
}  // namespace testing
#endif

}  // namespace vellano::tunnel
