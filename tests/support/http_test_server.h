// A small HTTP/1.1 server on 127.0.0.1 for tests: each connection carries one request,
// which is recorded and answered with the bytes the handler returns, then closed.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vellano::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // "/path?query" as sent
  std::string head;    // the request line and header lines, raw
  std::string body;
};

class HttpTestServer {
 public:
  // The raw answer for a request: status line, headers and body, exactly as sent.
  using Handler = std::function<std::string(const RecordedRequest&)>;

  // Listens on a free port of 127.0.0.1 and serves on its own thread until destroyed.
  explicit HttpTestServer(Handler handler);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:{port}"
  std::string base() const;
  std::vector<RecordedRequest> requests() const;

  // A complete answer with Content-Length and "Connection: close".
  static std::string reply(int status, const std::string& reason, const std::string& body,
                           const std::vector<std::string>& extra_headers = {});

 private:
  void serve();
  void handle(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

// A TCP port on 127.0.0.1 that nothing listens on (bound, then closed).
int unused_port();

// A port on 127.0.0.1 that refuses connections: bound but never listening, and held for
// the object's life so no other program of a parallel run can take it meanwhile.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace vellano::testing
