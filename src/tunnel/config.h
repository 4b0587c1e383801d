// The fixed values of the tunnel area: where the programs are looked for, the public
// services it talks to, and every time limit and interval. Production uses the defaults;
// test builds replace the whole set (local stubs, fake programs, short timings).
//
// config() hands out a copy taken under a mutex of its own, so any thread may read it at
// any time; the mutex is never held together with another lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vellano::tunnel {

struct Config {
  // Fixed candidates of each program, tried in order before the absolute entries of PATH
  // (a leading "~/" means the home folder). bore's data-folder copy is tried last.
  std::vector<std::string> cloudflared_candidates{"~/.local/bin/cloudflared", "/usr/local/bin/cloudflared",
                                                  "/usr/bin/cloudflared"};
  std::vector<std::string> ngrok_candidates{"~/.local/bin/ngrok", "/usr/local/bin/ngrok", "/usr/bin/ngrok"};
  std::vector<std::string> bore_candidates{"~/.local/bin/bore", "/usr/local/bin/bore", "/usr/bin/bore"};
  // Whether the absolute entries of PATH are searched after the fixed candidates.
  bool search_path = true;

  // The public bore relay and the localtunnel hosts (the defaults of public_address/hosts.h).
  std::string relay_host;
  std::string localtunnel_short_host;
  std::string localtunnel_long_host;
  // The seven-character address prefix of the block page that intercepts the relay.
  std::string block_prefix = "195.175";
  // Cloudflare's quick-tunnel domain.
  std::string quick_tunnel_domain = "trycloudflare.com";
  // The DNS-over-HTTPS JSON endpoint and ngrok's local API (tests may use http).
  std::string doh_url = "https://cloudflare-dns.com/dns-query";
  std::string ngrok_api_url = "http://127.0.0.1:4040/api/tunnels";
  // The release downloads of bore 0.6.0 up to the archive name, and the SHA-256 digests
  // (lower-case hex) of the two Linux archives. An empty digest refuses the download.
  std::string bore_download_base = "https://github.com/ekzhang/bore/releases/download/v0.6.0/";
  std::string bore_sha256_x86_64;
  std::string bore_sha256_aarch64;
  // CURLOPT_RESOLVE entries for every request of the tunnel area (empty in production).
  std::vector<std::string> resolve;

  // The local server's port, written into every command line.
  std::uint16_t port = 19847;

  // Timings.
  std::chrono::milliseconds probe_timeout{5'000};
  std::chrono::milliseconds health_timeout{8'000};
  std::chrono::milliseconds doh_timeout{6'000};
  std::chrono::milliseconds ngrok_api_timeout{5'000};
  std::chrono::milliseconds download_timeout{120'000};
  std::uint64_t download_max_body = 32ull << 20;
  int kill_checks = 5;
  std::chrono::milliseconds kill_check_step{20};
  std::chrono::milliseconds first_delay{1'000};
  int watch_slices = 40;
  std::chrono::milliseconds watch_step{100};  // five per slice
  std::chrono::milliseconds publish_wait{45'000};
  std::chrono::milliseconds publish_poll_step{100};  // five per poll
  int backoff_steps = 20;
  std::chrono::milliseconds backoff_step{1'000};
  int ngrok_attempts = 45;
  std::chrono::milliseconds ngrok_attempt_pause{1'000};
  std::chrono::milliseconds named_retest_step{2'500};
  std::chrono::milliseconds periodic_probe_interval{300'000};
  int probe_failures_to_reconnect = 3;
};

// A copy of the current configuration. Any thread.
Config config();

#ifdef VELLANO_TEST_BUILD
namespace testing {
// Replaces the configuration; reset_config brings back the production values.
void set_config(Config c);
void reset_config();
}  // namespace testing
#endif

}  // namespace vellano::tunnel
