// A scripted WhatsApp relay (tests/mail/relay_stub.py under /usr/bin/python3) on
// 127.0.0.1, and the requests it logged.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_home.h"

namespace vellano::testing {

// Lets a test steer a separate relay process through two files in a temp directory: script()
// writes the answers as JSON, and requests() parses a log holding one JSON object per line. The
// constructor writes an empty script, forks, and returns only after the child has printed its
// port, so base() and port() hold a real port from then on. The destructor ends the child and
// waits for it.
struct RelayAnswer {
  int status = 200;
  std::string body;
  double delay = 0;
  bool echo = false;
};

class RelayStub {
 public:
  RelayStub() {
    dir_ = make_temp_dir("relay-stub");
    script({});
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      const std::string py = std::string(VELLANO_SOURCE_DIR) + "/tests/mail/relay_stub.py";
      const std::string s = script_path(), l = log_path();
      execl("/usr/bin/python3", "python3", py.c_str(), s.c_str(), l.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit skips the exit handlers copied from the test process;
      // the parent then reads an empty line, atoi gives 0 and the constructor throws.
      _exit(127);
    }
    // Without this the parent would hold a write end itself, and the read below would block
    // forever if the child died before printing.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("relay stub did not start");
  }
  ~RelayStub() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  RelayStub(const RelayStub&) = delete;
  RelayStub& operator=(const RelayStub&) = delete;

  // Routes "METHOD pattern" → answers (the last repeats); replaces the whole script and
  // restarts no counters of routes kept.
  void script(const std::vector<std::pair<std::string, std::vector<RelayAnswer>>>& routes) {
    nlohmann::ordered_json s = nlohmann::ordered_json::object();
    for (const auto& [route, answers] : routes) {
      auto list = nlohmann::ordered_json::array();
      for (const auto& a : answers) {
        list.push_back({{"status", a.status}, {"body", a.body}, {"delay", a.delay}, {"echo", a.echo}});
      }
      s[route] = list;
    }
    // Written beside the target and renamed over it, so a reader finds either the old script or
    // the new one, never half of one.
    const std::string tmp = script_path() + ".tmp";
    std::ofstream(tmp) << s.dump();
    std::filesystem::rename(tmp, script_path());
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_path());
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  // The logged requests of one method whose path starts with prefix.
  std::vector<nlohmann::json> requests(const std::string& method, const std::string& prefix) const {
    std::vector<nlohmann::json> out;
    for (auto& r : requests()) {
      // rfind from position 0 matches only at the start, so the prefix "/api/client/jobs" also
      // takes "/api/client/jobs/wa-1/complete" when the method is the same.
      if (r["method"] == method && r["path"].get<std::string>().rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }

 private:
  std::string script_path() const { return (dir_ / "script.json").string(); }
  std::string log_path() const { return (dir_ / "requests.jsonl").string(); }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace vellano::testing
