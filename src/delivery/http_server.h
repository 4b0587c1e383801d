// The customer HTTP/1.1 server loop: Beast's parser and serializer over our own
// non-blocking socket, with poll deadlines on everything the client does.
//
// One accept thread (HttpServer::run) polls the listening socket and an eventfd in 1 s
// steps, so it notices stop() at once and a cleared shutdown::APP_RUNNING within a
// second. Every accepted connection gets one counted thread that serves its requests
// (keep-alive) until the client closes, a limit is hit or a deadline passes; over the
// connection cap the accept thread itself writes a canned 503 and closes.
//
// Time-outs measure the client only: the head must arrive within head_timeout of its
// first byte (idle_timeout before that byte on a kept-alive connection), a body within
// body_timeout, and a send that makes no progress for send_stall closes the connection.
// The handler's own work is never timed.
//
// SIGPIPE must be ignored by the process (ignore_sigpipe at start-up): sendfile(2)
// cannot take MSG_NOSIGNAL.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellano::delivery::http {

struct Limits {
  std::size_t max_connections = 256;
  std::size_t max_target = 8 * 1024;
  std::size_t max_header = 16 * 1024;
  std::chrono::milliseconds head_timeout{10'000};
  std::chrono::milliseconds idle_timeout{15'000};
  std::size_t max_body = 64 * 1024;
  // The one route with a larger body (the gallery's selection post).
  std::size_t max_big_body = 1024 * 1024;
  std::chrono::milliseconds body_timeout{30'000};
  std::chrono::milliseconds send_stall{60'000};
};

struct Request {
  std::string method;
  // Origin form ("/path?query"); an absolute-form target has been reduced to it.
  std::string target;
  unsigned version = 11;  // 10 or 11
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (ASCII case ignored), or null.
  const std::string* header(std::string_view name) const;
};

// Receives a streamed body in pieces (chunked on HTTP/1.1). write() returns false when
// the client is gone or stalled; the producer then stops.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  virtual bool write(const char* data, std::size_t size) = 0;
};

// An open file descriptor, closed when the last owner lets go.
struct FileBody {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // Bytes of the body handed to the socket so far (from `offset`): what the after-send
  // step counts a cut transfer by.
  std::uint64_t sent = 0;
  ~FileBody();
};

struct Response {
  int status = 200;
  // In sending order; Content-Length / Transfer-Encoding / Connection are the server's.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A file body instead of `body`: sent with sendfile(2) from the offset.
  std::shared_ptr<FileBody> file;
  // A body of unknown length instead: produced into the sink, chunked on HTTP/1.1, the
  // connection closed at the end on HTTP/1.0. Returning false (or throwing) means the
  // body failed: the connection is cut before the last chunk, so the client sees an
  // incomplete transfer.
  std::function<bool(ChunkSink&)> stream;
  // Called once after sending, with whether the whole body reached the socket (a HEAD
  // request never completes a body).
  std::function<void(bool complete)> on_sent;
  bool close = false;
};

// Answers one request on the connection's thread. Must not throw (the server answers a
// plain 500 and closes when it does).
using Handler = std::function<Response(const Request&)>;
// Builds the answer to a refused request (status 400, 408, 413, 414, 431, 503), given
// what is known of the request (method and target may be empty).
using Refusal = std::function<Response(int status, const Request& partial)>;
// Whether a request head may carry the large body limit.
using BigBody = std::function<bool(const Request& head)>;

class HttpServer {
 public:
  HttpServer(Handler handler, Refusal refusal, BigBody big_body, Limits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 0.0.0.0:port (0: any free port) with SO_REUSEADDR and listens. Throws
  // support::Error over the system's text when the port is taken or the socket fails.
  void bind(std::uint16_t port);
  std::uint16_t port() const { return port_; }
  // The address the socket is bound to, as the system reports it ("0.0.0.0").
  const std::string& address() const { return address_; }

  // The accept loop; returns after stop() or once shutdown::APP_RUNNING is cleared.
  // Connection threads still running finish on their own.
  void run();
  // Makes run() return; any thread, harmless when repeated.
  void stop();

  // Connection threads alive now (tests).
  std::size_t active_connections() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string address_;
};

// Ignores SIGPIPE for the whole process. Call once at start-up before any thread starts.
void ignore_sigpipe();
// Restores SIGPIPE's default disposition; child-setup functions call it before exec.
void reset_sigpipe_in_child();

// The machine's outbound IPv4 address as chosen by the routing table towards
// `probe_address` (no packet is sent), or none (IPv6, loopback, any failure).
std::optional<std::string> primary_lan_ipv4(const std::string& probe_address = "1.1.1.1");

}  // namespace vellano::delivery::http
