// Health checks of public tunnel addresses. Every check is a predicate: it answers yes
// or no and never fails; any network error counts as no.
//
// The checks send HTTP requests and block for their duration: never call them while the
// database mutex is held.
#pragma once

#include <string>

namespace vellano::tunnel {

// False for an address on a localtunnel host (compared in Unicode lower case); true for
// every other address, the empty one included. Pure.
bool is_customer_tunnel(const std::string& address);

// GET "{address}/health" (white space and trailing "/" removed first) with the localtunnel
// and ngrok bypass headers, 8 s in all, at most 3 redirects: yes when the final answer
// is 2xx and its body holds "Vellano OK" or "Ostrevane OK". No request for an address
// that is_customer_tunnel refuses.
bool verify_tunnel_health(const std::string& address);

// The check of an address about to be used in customer links. Until the bore relay's
// address rewrite and interception test exist, this is verify_tunnel_health.
bool verify_customer_tunnel_health(const std::string& address);

}  // namespace vellano::tunnel
