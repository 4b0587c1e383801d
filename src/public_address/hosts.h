// Host names of the public tunnel services the program knows by name.
#pragma once

namespace vellano::public_address {

// The public bore relay: the program connects bore to it, and customer addresses on it
// may need its numeric address in place of the name.
inline constexpr const char* kBoreRelayHost = "bore.pub";

// The localtunnel service's short and long domains. Addresses on them are never given to
// customers (its reminder page stands between the customer and the download).
inline constexpr const char* kLocaltunnelShortHost = "loca.lt";
inline constexpr const char* kLocaltunnelLongHost = "localtunnel.me";

}  // namespace vellano::public_address
