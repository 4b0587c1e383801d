/*
 * Keeps one process-wide tunnel configuration, built on first use from the struct's defaults and
 * the public host names, and hands out copies so that a caller's values cannot change under it.
 */
#include "tunnel/config.h"

#include <mutex>
#include <utility>

#include "public_address/hosts.h"

namespace vellano::tunnel {

namespace {

Config production() {
  Config c;
  c.relay_host = public_address::kBoreRelayHost;
  c.localtunnel_short_host = public_address::kLocaltunnelShortHost;
  c.localtunnel_long_host = public_address::kLocaltunnelLongHost;
  return c;
}

std::mutex& config_mu() {
  static std::mutex mu;
  return mu;
}

// Returns a live reference, so callers hold config_mu while they use it.
Config& current() {
  static Config c = production();
  return c;
}

}  // namespace

Config config() {
  std::lock_guard<std::mutex> lock(config_mu());
  return current();
}

#ifdef VELLANO_TEST_BUILD
namespace testing {
void set_config(Config c) {
  std::lock_guard<std::mutex> lock(config_mu());
  current() = std::move(c);
}
void reset_config() { set_config(production()); }
}  // namespace testing
#endif

}  // namespace vellano::tunnel
