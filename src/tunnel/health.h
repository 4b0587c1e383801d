// Health checks of public tunnel addresses and the repair of bore relay addresses. Every
// check is a predicate: it answers yes or no and never fails; any network error counts
// as no.
//
// The checks send HTTP requests and block for their duration (up to 8 s per request, 6 s
// for the name lookup): never call them while the database mutex is held.
#pragma once

#include <optional>
#include <string>

#include "db/database.h"

namespace vellano::tunnel {

class TunnelManager;

// False for an address on a localtunnel host (compared in Unicode lower case); true for
// every other address, the empty one included. Pure.
bool is_customer_tunnel(const std::string& address);

// Whether the address names the public bore relay (ASCII case ignored). Pure.
bool is_relay_address(const std::string& address);

// GET "{address}/health" (white space and trailing "/" removed first) with the localtunnel
// and ngrok bypass headers, 8 s in all, at most 3 redirects: yes when the final answer
// is 2xx and its body holds "Vellano OK" or "Ostrevane OK". No request for an address
// that is_customer_tunnel refuses.
bool verify_tunnel_health(const std::string& address);

// The relay's numeric address over DNS-over-HTTPS: the first answer that is an IPv4
// literal and does not begin with the block page's prefix. None on any failure.
std::optional<std::string> resolve_bore_pub_ip_via_doh();

// An address with "http://" put in front when it has no scheme; on the relay, its host
// replaced by the relay address bore was started against (`manager`'s, when given and
// set), else by a fresh DNS-over-HTTPS answer; unchanged when neither gives a number.
std::string prepare_bore_customer_url(const std::string& address, const TunnelManager* manager = nullptr);

// Whether the relay's "/health" answers as the network's block page does: a redirect
// naming "landpage" or the block prefix, or a plain 400. No for addresses off the relay
// and for an unreachable relay.
bool is_isp_intercepted_bore_url(const std::string& address);

// The check of an address about to be used in customer links: re-based, refused when it
// is still on an intercepted relay, else verify_tunnel_health.
bool verify_customer_tunnel_health(const std::string& address, const TunnelManager* manager = nullptr);

// The supervisor's check of its live address: a bore address (provider "bore" or on the
// relay) is alive while the manager's child runs, without a request; any other address
// gets verify_tunnel_health. Takes `inner` briefly.
bool tunnel_is_healthy(const std::string& address, const std::optional<std::string>& provider,
                       TunnelManager& manager);

// The start-up check of the address stored by the previous run: when it no longer
// passes the customer check and public_download_url still holds it, the setting is
// emptied with one log line; a check cut off by the thread's stop (support/stop.h)
// changes nothing. Takes the database mutex only for the read and the write.
void check_cached_public_url(const std::string& address, const db::SharedDb& db);

}  // namespace vellano::tunnel
