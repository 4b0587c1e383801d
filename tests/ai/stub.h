// A scripted chat-completion server (tests/ai/stub_server.py under /usr/bin/python3) on
// 127.0.0.1, and the requests it logged.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_home.h"

namespace vellano::testing {

// Runs a scripted HTTP server as a child process for as long as the object lives. The constructor
// writes the answers to script.json in a new folder, forks python3 with that script and a log
// path, and blocks until the child prints its port into a pipe. The destructor terminates the
// child and reaps it. Tests aim a client at base() and read back what the child logged through
// requests(), one JSON value per line.
struct StubAnswer {
  int status = 200;
  std::string body;
  double delay = 0;
};

inline std::string chat_body(const std::string& content) {
  return nlohmann::json{{"choices", {{{"message", {{"content", content}}}}}}}.dump();
}

class StubServer {
 public:
  explicit StubServer(const std::vector<StubAnswer>& answers) {
    dir_ = make_temp_dir("ai-stub");
    nlohmann::json script = nlohmann::json::array();
    for (const auto& a : answers) script.push_back({{"status", a.status}, {"body", a.body}, {"delay", a.delay}});
    std::ofstream(dir_ / "script.json") << script.dump();
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      const std::string py = std::string(VELLANO_SOURCE_DIR) + "/tests/ai/stub_server.py";
      const std::string s = (dir_ / "script.json").string(), l = log_path();
      execl("/usr/bin/python3", "python3", py.c_str(), s.c_str(), l.c_str(), static_cast<char*>(nullptr));
      // _exit keeps the forked copy from running the test program's exit handlers and flushing its
      // buffers.
      _exit(127);
    }
    // While the parent holds a write end, read() would never report end of file for a child that
    // died early.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port_ = std::atoi(line.c_str());
    // atoi gives 0 for an empty line, so a child that printed nothing ends here.
    if (port_ <= 0) throw std::runtime_error("stub server did not start");
  }
  ~StubServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log_path() const { return (dir_ / "requests.jsonl").string(); }

  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_path());
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace vellano::testing
