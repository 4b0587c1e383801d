// The public base address on which customer links are built: the tunnel's live address
// or the stored one, each checked from outside before a link is issued on it.
#pragma once

#include <chrono>
#include <string>

#include "settings/settings.h"
#include "state/app_state.h"

namespace vellano::tunnel {

// Whether a base may carry customer links: http or https, and a host that is neither
// "localhost", "127.0.0.1", another loopback address, "0.0.0.0" nor a localtunnel host.
// Addresses of the local network pass. Reads the
// tunnel configuration's localtunnel hosts (and the test switch below); no request.
bool is_usable_customer_base(const std::string& base);

inline constexpr const char* kServerDownText =
    "Müşteri indirme sunucusu çalışmıyor: {} numaralı port başka bir program tarafından kullanılıyor.";
// What the studio can do about it; the server tries the port again by itself.
inline constexpr const char* kServerDownAdviceText =
    "O programı kapatın; Vellano portu birkaç saniyede bir yeniden dener ve port boşalınca müşteri sunucusu "
    "kendiliğinden açılır.";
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

}  // namespace vellano::tunnel
