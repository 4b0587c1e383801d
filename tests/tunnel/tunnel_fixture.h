// Shared pieces of the tunnel tests: fake tunnel programs (shell scripts that record
// their arguments and environment), a configuration pointing every lookup and service
// at them and at stubs on 127.0.0.1, and short timings.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/bridge_fixture.h"
#include "settings/store.h"
#include "support/http_test_server.h"
#include "support/temp_home.h"
#include "tunnel/config.h"
#include "tunnel/manager.h"
#include "tunnel/providers.h"

namespace vellano::testing {

class TunnelFixture : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    bin = make_temp_dir("bin");
    cfg = tunnel::Config{};
    cfg.relay_host = "relay.test";
    cfg.localtunnel_short_host = "loca.lt";
    cfg.localtunnel_long_host = "localtunnel.me";
    cfg.cloudflared_candidates = {(bin / "cloudflared").string()};
    cfg.ngrok_candidates = {(bin / "ngrok").string()};
    cfg.bore_candidates = {(bin / "bore").string()};
    cfg.search_path = false;
    cfg.doh_url = "http://127.0.0.1:1/dns-query";
    cfg.ngrok_api_url = "http://127.0.0.1:1/api/tunnels";
    cfg.bore_download_base = "http://127.0.0.1:1/";
    cfg.probe_timeout = std::chrono::milliseconds(2'000);
    cfg.health_timeout = std::chrono::milliseconds(2'000);
    cfg.doh_timeout = std::chrono::milliseconds(2'000);
    cfg.first_delay = std::chrono::milliseconds(10);
    cfg.watch_slices = 4;
    cfg.watch_step = std::chrono::milliseconds(20);
    cfg.publish_wait = std::chrono::milliseconds(5'000);
    cfg.publish_poll_step = std::chrono::milliseconds(20);
    cfg.backoff_step = std::chrono::milliseconds(20);
    cfg.ngrok_attempt_pause = std::chrono::milliseconds(100);
    cfg.named_retest_step = std::chrono::milliseconds(300);
    cfg.periodic_probe_interval = std::chrono::milliseconds(0);
    apply();
    // The fixture's state has a download server that was never started.
    tunnel::testing::set_server_listening(true);
  }
  void TearDown() override {
    state().tunnel->stop(nullptr);
    tunnel::testing::set_server_listening(std::nullopt);
    tunnel::testing::reset_config();
    AppFixture::TearDown();
  }
  void apply() { tunnel::testing::set_config(cfg); }

  // A fake program: "--version"/"version" exits 0 printing "{name} 1.0"; any other call
  // records its arguments (one a line) and environment beside it, then runs `body`.
  std::filesystem::path fake(const std::string& name, const std::string& body) {
    const auto path = bin / name;
    const std::string rec = (bin / name).string();
    write_file(path, "#!/bin/sh\n"
                     "if [ \"$1\" = \"--version\" ] || [ \"$1\" = \"version\" ]; then echo \"" + name +
                         " 1.0\"; exit 0; fi\n"
                     "printf '%s\\n' \"$@\" > '" + rec + ".argv'\n"
                     "env > '" + rec + ".env'\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // The path of a file beside the fake programs, as the shell writes it.
  std::string mark(const std::string& file) const { return (bin / file).string(); }
  // A fake (as `fake`) whose every start first adds a line to "{name}.starts", its name
  // to "starts.log" (one log for every program, in the order they were started), and its
  // process id to "{name}.pid". The starts are counted by these logs, never by time.
  std::filesystem::path counted(const std::string& name, const std::string& body) {
    return fake(name, "echo start >> '" + mark(name + ".starts") + "'\necho " + name + " >> '" +
                          mark("starts.log") + "'\necho $$ > '" + mark(name + ".pid") + "'\n" + body);
  }
  int starts(const std::string& name) {
    const std::string t = recorded(name, "starts");
    return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
  }
  // The names of the counted programs in the order they were started.
  std::vector<std::string> start_log() {
    std::vector<std::string> names;
    std::istringstream in(recorded("starts", "log"));
    for (std::string line; std::getline(in, line);) names.push_back(line);
    return names;
  }
  // A flag file the fake programs look at ("bore.fail", ...): made or removed.
  void flag(const std::string& file, bool on) {
    if (on) {
      write_file(bin / file, "");
    } else {
      std::filesystem::remove(bin / file);
    }
  }
  // The messages of the "tunnel-status" events after the first `after`, in order.
  std::vector<std::string> messages(std::size_t after = 0) {
    std::vector<std::string> out;
    const std::size_t n = sink->count();
    for (std::size_t i = after + 1; i <= n; ++i) {
      auto ev = sink->wait_for(i);
      if (ev && ev->first == "tunnel-status") out.push_back(ev->second["message"].get<std::string>());
    }
    return out;
  }
  std::string recorded(const std::string& name, const std::string& what) {
    std::error_code ec;
    const auto p = bin / (name + "." + what);
    if (!std::filesystem::exists(p, ec)) return {};
    return read_file(p);
  }
  void setting(const std::string& key, const std::string& value) {
    auto g = db->lock();
    settings::store::set_setting(g.conn(), key, value);
  }
  std::string setting(const std::string& key) {
    auto g = db->lock();
    return settings::store::get_setting(g.conn(), key).value_or("");
  }
  // Polls until `pred` holds or `limit` passes.
  static bool eventually(const std::function<bool()>& pred,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
  }
  static std::string health_ok() { return HttpTestServer::reply(200, "OK", "Vellano OK\n"); }

  std::filesystem::path bin;
  tunnel::Config cfg;
};

}  // namespace vellano::testing
