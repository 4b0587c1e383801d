// The public base address on which customer links are built.
#pragma once

#include <chrono>
#include <string>

#include "settings/settings.h"
#include "state/app_state.h"

namespace vellano::delivery {

// Reduces a stored or typed public address to its base: white space trimmed, then every
// trailing slash. An absolute URL with a host ("scheme://host[:port]...") becomes
// "scheme://host" plus ":port" only for a port other than the scheme's default (path,
// query, fragment and any user name or password dropped; scheme and ASCII letters of the
// host in lower case; an IPv6 literal keeps its brackets). Any other text is cut before
// its first "/download/" (trailing slashes removed again), or returned as trimmed.
// Pure; never fails.
std::string normalize_public_download_base(const std::string& raw);

// Whether a base may carry customer links: http or https, and a host that is neither
// "localhost", "127.0.0.1", another loopback address, "0.0.0.0" nor a localtunnel host.
// Addresses of the local network pass. Pure (apart from the test switch below).
bool is_usable_customer_base(const std::string& base);

inline constexpr const char* kServerDownText =
    "Müşteri indirme sunucusu çalışmıyor: {} numaralı port başka bir program tarafından kullanılıyor.";
inline constexpr const char* kTunnelOffText = "Müşteri bağlantısı kapalı.";
inline constexpr const char* kTunnelNotReadyText =
    "Müşteri bağlantısı henüz hazır değil. Üst çubukta yeşil «Hazır» görünene kadar bekleyin.";
inline constexpr const char* kUnreachableText =
    "Müşteri linki şu an ulaşılamıyor. İnternet bağlantınızı kontrol edin; Cloudflare tüneli kurun.";
inline constexpr const char* kBoreBlockedText =
    "bore bu internet ağında açılmıyor (ISS yönlendirmesi). Uygulamayı yeniden başlatın veya Ayarlar → "
    "Cloudflare kullanın.";

// The base on which new customer links are issued. In order: the tunnel's address, then
// the stored public_download_url, each taken only when usable and passing the customer
// health check (a stored address that fails is cleared when stored in exactly that form);
// then, when the program's own server answers on 127.0.0.1, the tunnel's address or the
// stored one without a check (never a stored one that just failed); then up to 10 s of
// waiting for the tunnel, once a second, where a ready tunnel's usable address is taken
// even without a passing check. Fails first with kServerDownText while the program's own
// server is not listening; then with a Turkish support::Error (the texts above)
// when the tunnel is off or nothing usable comes. Blocks for the wait and the checks;
// takes the database mutex only to clear the setting: the caller must not hold it.
std::string ensure_public_download_url(const state::AppState& state, const settings::AppSettings& settings);

#ifdef VELLANO_TEST_BUILD
namespace testing {
// Lets 127.0.0.1 bases pass the usable-base filter (test servers listen there).
void accept_loopback_bases(bool accept);
// The length of the wait for the tunnel and of its steps (10 s and 1 s by default).
void set_tunnel_wait(std::chrono::milliseconds total, std::chrono::milliseconds step);
}  // namespace testing
#endif

}  // namespace vellano::delivery
