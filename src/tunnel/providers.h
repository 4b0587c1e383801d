// Starting a tunnel program and learning its public address.
//
// A started program's output is read by two threads (standard output and error), each to
// the end of its pipe or the program's stop; invalid UTF-8 becomes U+FFFD and reading
// goes on. The readers, ngrok's local-API poller and the named tunnel's re-test run as
// helpers the manager keeps (TunnelManager::start_helper), hold the manager only weakly
// and a copy of the state, and end at the program's stop; they take no lock but the
// status lock and, briefly, the database mutex.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "tunnel/manager.h"

namespace vellano::tunnel {

inline constexpr const char* kQuotaText = "ngrok veri kotası doldu — otomatik (bore) moduna geçiliyor…";
inline constexpr const char* kRateLimitText = "Cloudflare hızlı tünel limiti — alternatif bağlantı deneniyor…";
inline constexpr const char* kBoreBlockedStatusText = "bore bu internet ağında açılmıyor — alternatif bağlantı deneniyor…";
inline constexpr const char* kNamedNotReadyText = "Cloudflare tüneli başlatılıyor… (adres henüz hazır değil)";

// The 138-byte ngrok traffic policy that adds "ngrok-skip-browser-warning: true".
std::string ngrok_policy_text();

// What one output line asks for, by provider.
enum class LineTrigger { None, NgrokQuota, CloudflareLimit };
// ngrok: "err_ngrok_3200", "bandwidth limit", "reached its free plan bandwidth" (lower
// case). cloudflared: "429" or "1015" as whole numbers (no letter, digit, "-", ".", "_"
// or "/" beside them), "quicktunnel", "too many requests". bore: none. Pure.
LineTrigger line_trigger(TunnelProvider provider, const std::string& line);

// The first quick-tunnel address in the line ("https://" + [a-z0-9-]+ + "." + domain).
std::optional<std::string> find_quick_tunnel_address(const std::string& line);
// The trimmed rest after "listening at " (any letter case), when not empty.
std::optional<std::string> find_bore_address(const std::string& line);

// Whether ngrok's local API answer names a tunnel on our port over https: the first
// such public_url, or none.
std::optional<std::string> ngrok_public_url(const std::string& api_body, std::uint16_t port);

// Handles one output line of the program numbered `program` (TunnelManager's program
// numbers; the line already valid UTF-8): logged unless it holds one of `secrets`; then,
// while that program is the slot's, the triggers and the address of its provider. A
// trigger (ngrok's quota, Cloudflare's limit, an intercepted bore relay) makes the
// tunnel not ready and the program give itself up (TunnelManager::give_up_program).
// Blocks for publish_url's checks.
void handle_line(TunnelManager& manager, const state::AppState& state, support::EventSink* events,
                 TunnelProvider provider, std::uint64_t program, const std::string& line,
                 const std::vector<std::string>& secrets);

// The one way a learnt address becomes public, only while `program` (the program that
// gave the address) is the slot's: normalised, refused off customer hosts, re-based (or
// refused when intercepted) on the relay, the status made ready with `provider`, stored
// as public_download_url, connected and just-published set, the sent links re-based, the
// status emitted. Never fails. Takes the database mutex briefly.
void publish_url(TunnelManager& manager, const state::AppState& state, support::EventSink* events,
                 const std::string& address, const std::string& provider, std::uint64_t program);

// Whether the customer download server listens (false without one): no tunnel is started
// for a server that cannot be reached. Tests may replace the answer.
bool server_listening(const state::AppState& state);
#ifdef VELLANO_TEST_BUILD
namespace testing {
void set_server_listening(std::optional<bool> answer);
}
#endif

}  // namespace vellano::tunnel
