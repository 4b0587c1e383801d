// The customer HTTP/1.1 server: Beast's parser and serializer over Asio's asynchronous
// sockets, a small pool of threads each running an io_context of its own, every connection
// a coroutine on one of them (taken in turn at accept) from its first byte to its close.
//
// No client holds a slot for ever. A request head must be whole within head_timeout of
// its start (the connection's accept, or its first byte on a kept-alive connection),
// however slowly its bytes trickle in; a body must arrive at min_body_rate after a short
// grace and within body_timeout; a kept-alive connection idles at most idle_timeout; a
// send that moves no byte for send_stall ends the connection. One sweep every
// sweep_interval checks these against support::clock::steady_now (tests freeze and
// advance it). When every slot is taken, a new connection closes the idlest kept-alive
// connection first, then the one that has been reading its head longest, then the body
// begun longest ago; a connection whose request is being answered (a download in flight) is
// never taken, and when nothing can be taken the newcomer gets a canned 503. So that one
// customer link cannot take every slot this way, the router lets each link have only a
// few answers in flight (delivery/link_gate.h), each holding its place as its answer's
// lease.
//
// A request whose last transfer coding is not chunked is refused 400 and its connection
// closed. Every answer carries X-Content-Type-Options: nosniff, whoever built it.
//
// The handler runs on its connection's loop; a streamed body runs on a thread of its own,
// which the server keeps and run() joins, so the loop keeps serving while a ZIP is built.
// File bodies go out with sendfile(2).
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
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellano::delivery::http {

struct Limits {
  std::size_t max_connections = 256;
  std::size_t max_target = 8 * 1024;
  std::size_t max_header = 16 * 1024;
  // Whole lifetime of one request head.
  std::chrono::milliseconds head_timeout{10'000};
  std::chrono::milliseconds idle_timeout{5'000};
  std::size_t max_body = 64 * 1024;
  // The one route with a larger body (the gallery's selection post).
  std::size_t max_big_body = 1024 * 1024;
  // Whole lifetime of one request body, and the rate it must keep after the grace.
  std::chrono::milliseconds body_timeout{30'000};
  std::size_t min_body_rate = 1024;  // bytes per second
  std::chrono::milliseconds body_grace{3'000};
  std::chrono::milliseconds send_stall{60'000};
  // Threads of the pool, one event loop each (the handler runs on them too, so a slow
  // answer holds up the other connections of its loop only).
  unsigned threads = 8;
  // How often the deadlines above are checked.
  std::chrono::milliseconds sweep_interval{250};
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
  ~FileBody();
};

struct SentBody {
  bool complete = false;
  std::uint64_t offset = 0;  // of a file body: its first byte; else 0
  std::uint64_t bytes = 0;   // body bytes written to the socket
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
  // Called once after sending (the one place where every body ends): whether the whole
  // body reached the socket (a HEAD request never completes a body), and which bytes of
  // the file (offset and count) actually went out.
  std::function<void(const SentBody&)> on_sent;
  // Kept until the answer is over, however it ends (sent, failed, the client gone or
  // cut, the server stopping), and let go then: what the handler holds for the answer's
  // whole time, such as its link's place among the answers in flight.
  std::shared_ptr<void> lease;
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

  // Serves on the calling thread and the pool until stop() or a stop request on `token`;
  // every connection is then closed (answers in flight are cut) and run() returns once
  // the pool and streamed bodies have ended. Call once per bind.
  void run(std::stop_token token = {});
  // Makes run() return; any thread, harmless when repeated, also before run().
  void stop();

  // Connections holding a slot now (tests).
  std::size_t active_connections() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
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
