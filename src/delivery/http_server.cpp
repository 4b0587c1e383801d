// <utility> first: Boost 1.74's awaitable.hpp uses std::exchange without including it.
#include <utility>

#include "delivery/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "support/ascii.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/log.h"
#include "support/stop.h"

namespace vellano::delivery::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using asio::awaitable;
using asio::use_awaitable;

const std::string* Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (support::ascii_iequals(k, name)) return &v;
  return nullptr;
}

FileBody::~FileBody() {
  if (fd >= 0) ::close(fd);
}

namespace {

// What a connection is doing, for the sweep and for choosing whom to close when the
// slots run short.
enum class Phase { head, idle, body, busy, sending };

struct Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  int fd() { return sock.native_handle(); }

  // Guarded by Shared::mu.
  Phase phase = Phase::head;
  Clock::time_point since;  // start of the phase
  bool released = false;    // its slot is free again (closing or ended)

  std::atomic<std::uint64_t> body_bytes{0};
  std::atomic<Clock::rep> progress{0};  // last byte sent, steady ticks
  // Set from the sweep or an eviction before the socket's wait is cancelled; a
  // connection checks both before every wait.
  std::atomic<bool> timed_out{false};  // answer 408 if nothing was answered yet
  std::atomic<bool> cut{false};        // close without a word
};

}  // namespace

struct HttpServer::Shared {
  Handler handler;
  Refusal refusal;
  BigBody big_body;
  Limits limits;

  // One event loop per pool thread, each run by that thread alone: a connection lives on
  // one of them from accept to close, so its steps never wait for another thread. The
  // first also accepts, sweeps and stops.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::size_t next_loop = 0;  // accepting loop only
  asio::io_context& ctl() { return *loops.front(); }
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> sweep_timer;
  std::atomic<bool> stopped{false};

  std::mutex mu;
  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns;
  std::size_t held = 0;  // connections holding a slot

  // The threads of streamed bodies, joined when run() ends.
  support::ThreadGroup streams;
};

namespace {

using Shared = HttpServer::Shared;

Clock::time_point now() { return support::clock::steady_now(); }

// Waits until fd is ready for `events` or the deadline (real time) passes. Used only by
// a streamed body, which writes from a thread of its own. 1 ready, 0 time-out, -1 error.
int wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return -1;
    if (p.revents) return 1;
  }
}

// Blocking send on a non-blocking socket, for the streamed-body thread.
bool send_blocking(int fd, const char* data, std::size_t size, bool more, std::chrono::milliseconds stall) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_ready(fd, POLLOUT, Clock::now() + stall) != 1) return false;
      continue;
    }
    return false;
  }
  return true;
}

void set_phase(Shared& sh, Conn& c, Phase p, std::optional<Clock::time_point> at = std::nullopt) {
  const auto t = at.value_or(now());
  std::lock_guard<std::mutex> lock(sh.mu);
  c.phase = p;
  c.since = t;
  if (p == Phase::body) c.body_bytes.store(0);
  if (p == Phase::sending) c.progress.store(t.time_since_epoch().count());
}

// Cancels the connection's pending wait from any thread; `silent` also shuts the socket
// down, so a streamed body writing from its own thread stops too.
void interrupt(const std::shared_ptr<Conn>& c, bool silent) {
  if (silent)
    c->cut.store(true);
  else
    c->timed_out.store(true);
  asio::post(c->sock.get_executor(), [c, silent] {
    if (!c->sock.is_open()) return;
    boost::system::error_code ec;
    c->sock.cancel(ec);
    if (silent) ::shutdown(c->fd(), SHUT_RDWR);
  });
}

class ConnLoop {
 public:
  ConnLoop(Shared& sh, std::shared_ptr<Conn> c) : sh_(sh), c_(std::move(c)) {}
  awaitable<void> serve();

 private:
  // 1 bytes read into buf_, 0 closed or failed, -1 interrupted (time-out or cut).
  awaitable<int> read_some();
  // Whether every byte went out; false when the client is gone or stalled.
  awaitable<bool> send_all(const char* data, std::size_t size, bool more);
  awaitable<bool> send_file(const FileBody& f, std::uint64_t& sent);
  awaitable<bool> wait(tcp::socket::wait_type w);
  // 0 ok, -1 connection done silently, or a status to refuse with.
  awaitable<int> read_head(bhttp::request_parser<bhttp::string_body>& p, Request& req);
  awaitable<int> read_body(bhttp::request_parser<bhttp::string_body>& p, Request& req);
  // Writes the response; false when the connection cannot go on.
  awaitable<bool> write(const Request& req, Response& res, bool keep_alive);
  Response refuse(int status, const Request& partial);

  Shared& sh_;
  std::shared_ptr<Conn> c_;
  std::string buf_;
  // When the last send began: a connection's idle time counts from there, so nothing the
  // client sees of an answer comes before it.
  Clock::time_point last_send_{};
};

awaitable<bool> ConnLoop::wait(tcp::socket::wait_type w) {
  // A time-out ends reading only: the refusal that answers it is still written.
  auto stopped = [&] { return c_->cut.load() || (w == tcp::socket::wait_read && c_->timed_out.load()); };
  if (stopped()) co_return false;
  boost::system::error_code ec;
  co_await c_->sock.async_wait(w, asio::redirect_error(use_awaitable, ec));
  if (stopped()) co_return false;
  // A cancelled wait that nobody asked for (none is expected) is simply waited again.
  co_return !ec || ec == asio::error::operation_aborted;
}

awaitable<int> ConnLoop::read_some() {
  constexpr std::size_t kStep = 16 * 1024;
  for (;;) {
    if (c_->cut.load() || c_->timed_out.load()) co_return -1;
    const std::size_t old = buf_.size();
    buf_.resize(old + kStep);
    ssize_t n = ::recv(c_->fd(), buf_.data() + old, kStep, 0);
    buf_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n > 0) {
      c_->body_bytes.fetch_add(static_cast<std::uint64_t>(n));
      co_return 1;
    }
    if (n == 0) co_return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return 0;
    if (!co_await wait(tcp::socket::wait_read)) co_return(c_->cut.load() || c_->timed_out.load()) ? -1 : 0;
  }
}

awaitable<bool> ConnLoop::send_all(const char* data, std::size_t size, bool more) {
  while (size > 0) {
    if (c_->cut.load()) co_return false;
    last_send_ = now();
    ssize_t n = ::send(c_->fd(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      c_->progress.store(now().time_since_epoch().count());
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!co_await wait(tcp::socket::wait_write)) co_return false;
      continue;
    }
    co_return false;
  }
  co_return true;
}

awaitable<bool> ConnLoop::send_file(const FileBody& f, std::uint64_t& sent) {
  // Corked while the body goes out: each sendfile that the socket's buffer cuts short
  // would otherwise push its last, partial segment at once (the connection runs without
  // Nagle's delay for its small answers). Uncorking sends what is left.
  struct Cork {
    int fd;
    explicit Cork(int fd) : fd(fd) { set(1); }
    ~Cork() { set(0); }
    void set(int on) const { ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
  } cork(c_->fd());
  off_t off = static_cast<off_t>(f.offset);
  std::uint64_t left = f.length;
  bool plain = false;
  std::vector<char> chunk;
  while (left > 0) {
    if (c_->cut.load()) co_return false;
    if (!plain) {
      last_send_ = now();
      ssize_t n = ::sendfile(c_->fd(), f.fd, &off, static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30)));
      if (n > 0) {
        left -= static_cast<std::uint64_t>(n);
        sent += static_cast<std::uint64_t>(n);
        c_->progress.store(now().time_since_epoch().count());
        continue;
      }
      if (n == 0) co_return false;  // the file became shorter
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (!co_await wait(tcp::socket::wait_write)) co_return false;
        continue;
      }
      if (errno == EINVAL || errno == ENOSYS) {
        plain = true;
        chunk.resize(256 * 1024);
        continue;
      }
      co_return false;
    }
    ssize_t r = ::pread(f.fd, chunk.data(), std::min<std::uint64_t>(left, chunk.size()), off);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) co_return false;
    if (!co_await send_all(chunk.data(), static_cast<std::size_t>(r), left > static_cast<std::uint64_t>(r)))
      co_return false;
    off += r;
    left -= static_cast<std::uint64_t>(r);
    sent += static_cast<std::uint64_t>(r);
  }
  co_return true;
}

Response ConnLoop::refuse(int status, const Request& partial) {
  Response r;
  try {
    r = sh_.refusal(status, partial);
  } catch (...) {
    r = Response{};
  }
  r.status = status;
  r.close = true;
  return r;
}

std::string to_origin_form(const std::string& target) {
  if (!(support::ascii_istarts_with(target, "http://") || support::ascii_istarts_with(target, "https://")))
    return target;
  std::size_t start = target.find("//") + 2;
  std::size_t end = target.find_first_of("/?#", start);
  if (end == std::string::npos) return "/";
  if (target[end] == '/') return target.substr(end);
  if (target[end] == '?') return "/" + target.substr(end);
  return "/";
}

// RFC 9112 §6.3: a request whose last transfer coding is not chunked has no length the
// server can know; it is refused and the connection closed.
bool transfer_coding_acceptable(const Request& req) {
  std::string all;
  bool any = false;
  for (const auto& [k, v] : req.headers)
    if (support::ascii_iequals(k, "Transfer-Encoding")) {
      if (any) all += ',';
      all += v;
      any = true;
    }
  if (!any) return true;
  std::string_view s(all);
  std::string_view last;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto comma = s.find(',', start);
    std::string_view piece = s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!piece.empty()) last = piece;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return support::ascii_iequals(last, "chunked");
}

awaitable<int> ConnLoop::read_head(bhttp::request_parser<bhttp::string_body>& p, Request& req) {
  const auto& lim = sh_.limits;
  // Whether the request line is already known to be short enough: a head over the limit
  // is then 431, else 414 (the target is what made it too long).
  bool line_ok = false;
  for (;;) {
    if (!line_ok) {
      auto eol = buf_.find("\r\n");
      if (eol != std::string::npos) line_ok = eol <= lim.max_target + 16;
    }
    if (!buf_.empty()) {
      boost::system::error_code ec;
      std::size_t n = p.put(asio::buffer(buf_.data(), buf_.size()), ec);
      buf_.erase(0, n);
      if (p.is_header_done()) break;
      if (ec && ec != bhttp::error::need_more) co_return ec == bhttp::error::header_limit ? (line_ok ? 431 : 414) : 400;
      if (buf_.size() > lim.max_header) co_return line_ok ? 431 : 414;
    }
    const int r = co_await read_some();
    if (r <= 0) co_return c_->timed_out.load() ? 408 : -1;
  }
  const auto& h = p.get();
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  req.version = h.version() == 10 ? 10 : 11;
  for (const auto& f : h) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if (req.target.size() > lim.max_target) co_return 414;
  if (req.target.empty() || (req.target[0] != '/' && !support::ascii_istarts_with(req.target, "http://") &&
                             !support::ascii_istarts_with(req.target, "https://")))
    co_return 400;
  for (unsigned char c : req.target)
    if (c <= 0x20 || c == 0x7F) co_return 400;
  if (!transfer_coding_acceptable(req)) co_return 400;
  req.target = to_origin_form(req.target);
  co_return 0;
}

awaitable<int> ConnLoop::read_body(bhttp::request_parser<bhttp::string_body>& p, Request& req) {
  const auto& lim = sh_.limits;
  std::size_t limit = sh_.big_body && sh_.big_body(req) ? lim.max_big_body : lim.max_body;
  if (p.is_done()) co_return 0;
  if (auto len = p.content_length(); len && *len > limit) co_return 413;
  set_phase(sh_, *c_, Phase::body);
  if (const auto* e = req.header("Expect"); e && support::ascii_iequals(*e, "100-continue")) {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!co_await send_all(kContinue, sizeof kContinue - 1, false)) co_return -1;
  }
  p.eager(true);
  for (;;) {
    if (!buf_.empty()) {
      boost::system::error_code ec;
      std::size_t n = p.put(asio::buffer(buf_.data(), buf_.size()), ec);
      buf_.erase(0, n);
      if (p.get().body().size() > limit) co_return 413;
      if (p.is_done()) break;
      if (ec && ec != bhttp::error::need_more) co_return 400;
      if (n > 0 && !buf_.empty()) continue;
    }
    const int r = co_await read_some();
    if (r <= 0) co_return c_->timed_out.load() ? 408 : -1;
  }
  req.body = std::move(p.get().body());
  co_return 0;
}

// Writes a streamed body from its own thread: blocking sends with the stall limit.
class StreamSink : public ChunkSink {
 public:
  StreamSink(int fd, bool chunked, std::chrono::milliseconds stall) : fd_(fd), chunked_(chunked), stall_(stall) {}
  bool write(const char* data, std::size_t size) override {
    if (broken_) return false;
    if (size == 0) return true;
    if (chunked_) {
      char head[32];
      int n = std::snprintf(head, sizeof head, "%zx\r\n", size);
      if (!send(head, static_cast<std::size_t>(n)) || !send(data, size) || !send("\r\n", 2)) broken_ = true;
    } else if (!send(data, size)) {
      broken_ = true;
    }
    if (!broken_) bytes_ += size;
    return !broken_;
  }
  bool finish() {
    if (broken_) return false;
    return chunked_ ? send_blocking(fd_, "0\r\n\r\n", 5, false, stall_) : true;
  }
  std::uint64_t bytes() const { return bytes_; }

 private:
  bool send(const char* d, std::size_t n) { return send_blocking(fd_, d, n, true, stall_); }
  int fd_;
  bool chunked_;
  std::chrono::milliseconds stall_;
  bool broken_ = false;
  std::uint64_t bytes_ = 0;
};

// Runs `fn` on a thread of `streams` and resumes the awaiting coroutine on its executor
// with the result; the io_context keeps running until then. Not a coroutine itself, and
// called with a named function object: GCC 12 destroys temporaries of a co_await
// expression twice.
template <typename F>
auto off_the_pool(support::ThreadGroup& streams, F fn) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [&streams, fn = std::move(fn)](auto handler) mutable {
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        // The thread's body must be copyable; the handler is not: they share one record.
        using Handler = decltype(handler);
        using Work = decltype(work);
        struct Pending {
          F fn;
          Handler done;
          Work keep;
        };
        auto pending = std::make_shared<Pending>(Pending{std::move(fn), std::move(handler), std::move(work)});
        streams.start([pending](std::stop_token) {
          bool r = false;
          try {
            r = pending->fn();
          } catch (const std::exception& e) {
            support::log_line("Customer server: streamed answer failed: {}", e.what());
          }
          asio::post(pending->keep, [done = std::move(pending->done), r]() mutable { std::move(done)(r); });
        });
      },
      use_awaitable);
}

awaitable<bool> ConnLoop::write(const Request& req, Response& res, bool keep_alive) {
  const bool head_only = req.method == "HEAD";
  const bool streamed = static_cast<bool>(res.stream);
  const bool chunked = streamed && req.version == 11;
  if (streamed && !chunked) keep_alive = false;
  if (res.close) keep_alive = false;

  bhttp::response<bhttp::empty_body> h{static_cast<bhttp::status>(res.status), req.version};
  bool nosniff = false;
  for (const auto& [k, v] : res.headers) {
    h.insert(k, v);
    nosniff = nosniff || support::ascii_iequals(k, "X-Content-Type-Options");
  }
  // Every answer, whoever built it, keeps the browser from guessing another type.
  if (!nosniff) h.insert("X-Content-Type-Options", "nosniff");
  if (chunked) {
    h.set(bhttp::field::transfer_encoding, "chunked");
  } else if (!streamed) {
    // prepare_payload would write 0 for an empty body type: the length is set by hand.
    std::uint64_t len = res.file ? res.file->length : res.body.size();
    h.set(bhttp::field::content_length, std::to_string(len));
  }
  h.keep_alive(keep_alive);
  std::string out;
  bhttp::response_serializer<bhttp::empty_body> sr{h};
  // Only the header: for a chunked answer the serializer would also write the last chunk.
  sr.split(true);
  boost::system::error_code ec;
  do {
    sr.next(ec, [&](boost::system::error_code& e, const auto& buffers) {
      e = {};
      std::size_t total = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        total += b.size();
      }
      sr.consume(total);
    });
  } while (!ec && !sr.is_header_done());

  set_phase(sh_, *c_, Phase::sending);
  bool has_body = !head_only && (res.file ? res.file->length > 0 : streamed || !res.body.empty());
  SentBody sent;
  if (res.file) sent.offset = res.file->offset;
  bool ok = co_await send_all(out.data(), out.size(), has_body);
  if (ok && !head_only) {
    if (res.file) {
      ok = co_await send_file(*res.file, sent.bytes);
    } else if (streamed) {
      // The sweep leaves a streamed body alone: its thread keeps its own stall limit.
      set_phase(sh_, *c_, Phase::busy);
      auto stream = std::move(res.stream);
      auto counted = std::make_shared<std::uint64_t>(0);
      auto job = [fd = c_->fd(), chunked, stall = sh_.limits.send_stall, stream = std::move(stream), counted] {
        StreamSink sink(fd, chunked, stall);
        bool produced = false;
        try {
          produced = stream(sink);
        } catch (const std::exception& e) {
          support::log_line("Customer server: streamed answer failed: {}", e.what());
        }
        *counted = sink.bytes();
        return produced && sink.finish();
      };
      const bool produced_and_finished = co_await off_the_pool(sh_.streams, std::move(job));
      last_send_ = now();
      sent.bytes = *counted;
      ok = produced_and_finished;
      if (!ok) keep_alive = false;
    } else if (!res.body.empty()) {
      ok = co_await send_all(res.body.data(), res.body.size(), false);
      if (ok) sent.bytes = res.body.size();
    }
    sent.complete = ok;
  }
  if (res.on_sent) {
    try {
      res.on_sent(sent);
    } catch (const std::exception& e) {
      support::log_line("Customer server: after-send step failed: {}", e.what());
    }
  }
  co_return ok && keep_alive;
}

awaitable<void> ConnLoop::serve() {
  int one = 1;
  ::setsockopt(c_->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool first = true;
  while (!sh_.stopped.load()) {
    if (!first) {
      // Between requests the connection idles; its next head has its own whole time from
      // its first byte.
      if (buf_.empty()) {
        set_phase(sh_, *c_, Phase::idle, last_send_);
        if (co_await read_some() <= 0) co_return;
      }
      set_phase(sh_, *c_, Phase::head);
    }
    bhttp::request_parser<bhttp::string_body> p;
    p.header_limit(static_cast<std::uint32_t>(sh_.limits.max_header));
    // The route's limit is applied by hand once the target is known.
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    p.eager(false);
    Request req;
    // A time-out of a kept-alive connection before its next request's first byte is
    // silent; once a head has begun it is answered 408.
    int st = co_await read_head(p, req);
    first = false;
    if (st < 0) co_return;
    if (st == 0) st = co_await read_body(p, req);
    if (st < 0) co_return;
    if (st > 0) {
      if (c_->cut.load()) co_return;
      Response r = refuse(st, req);
      if (req.method.empty()) req.method = "GET";
      co_await write(req, r, false);
      co_return;
    }
    set_phase(sh_, *c_, Phase::busy);
    Response res;
    try {
      res = sh_.handler(req);
    } catch (const std::exception& e) {
      support::log_line("Customer server: request failed: {}", e.what());
      res = Response{};
      res.status = 500;
      res.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
      res.body = "Internal Server Error";
      res.close = true;
    }
    if (!co_await write(req, res, p.keep_alive())) co_return;
  }
}

void release(Shared& sh, Conn* c) {
  std::lock_guard<std::mutex> lock(sh.mu);
  auto it = sh.conns.find(c);
  if (it == sh.conns.end()) return;
  if (!it->second->released) --sh.held;
  sh.conns.erase(it);
}

awaitable<void> run_connection(Shared& sh, std::shared_ptr<Conn> c) {
  try {
    ConnLoop loop(sh, c);
    co_await loop.serve();
  } catch (const std::exception& e) {
    support::log_line("Customer server: connection failed: {}", e.what());
  }
  release(sh, c.get());
  boost::system::error_code ec;
  c->sock.shutdown(tcp::socket::shutdown_both, ec);
  c->sock.close(ec);
}

// The connection to close for a newcomer when every slot is taken (mu held), or null:
// the idlest kept-alive one, else the head begun longest ago, else the oldest body.
std::shared_ptr<Conn> pick_victim(Shared& sh) {
  std::shared_ptr<Conn> best;
  auto rank = [](Phase p) { return p == Phase::idle ? 0 : p == Phase::head ? 1 : p == Phase::body ? 2 : 3; };
  for (const auto& [raw, c] : sh.conns) {
    (void)raw;
    if (c->released || rank(c->phase) == 3) continue;
    if (!best || rank(c->phase) < rank(best->phase) ||
        (rank(c->phase) == rank(best->phase) && c->since < best->since))
      best = c;
  }
  return best;
}

std::string busy_answer(Shared& sh) {
  Request none;
  Response r;
  try {
    r = sh.refusal(503, none);
  } catch (...) {
  }
  std::string out = "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nConnection: close\r\n";
  bool nosniff = false;
  for (const auto& [k, v] : r.headers) {
    if (support::ascii_iequals(k, "Retry-After")) continue;
    nosniff = nosniff || support::ascii_iequals(k, "X-Content-Type-Options");
    out += k + ": " + v + "\r\n";
  }
  if (!nosniff) out += "X-Content-Type-Options: nosniff\r\n";
  out += fmt::format("Content-Length: {}\r\n\r\n", r.body.size()) + r.body;
  return out;
}

// Refused connections still being wound down, and their cap: beyond it one is closed at
// once.
std::atomic<int> g_refusing{0};
constexpr int kMaxRefusing = 64;

// Writes the canned 503 and reads what the client sent for a moment before closing:
// closing with its request unread would reset the connection and lose the answer.
awaitable<void> refuse_busy(std::string answer, std::shared_ptr<tcp::socket> s) {
  const int fd = s->native_handle();
  (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  asio::steady_timer limit(s->get_executor(), std::chrono::seconds(2));
  limit.async_wait([s](const boost::system::error_code& ec) {
    boost::system::error_code ignored;
    if (!ec && s->is_open()) s->cancel(ignored);
  });
  char sink[4096];
  for (;;) {
    boost::system::error_code ec;
    co_await s->async_wait(tcp::socket::wait_read, asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  limit.cancel();
  boost::system::error_code ec;
  s->close(ec);
  g_refusing.fetch_sub(1);
}

void answer_busy(Shared& sh, tcp::socket s) {
  std::string out = busy_answer(sh);
  if (g_refusing.fetch_add(1) >= kMaxRefusing) {
    g_refusing.fetch_sub(1);
    (void)!::send(s.native_handle(), out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    boost::system::error_code ec;
    s.close(ec);
    return;
  }
  auto ex = s.get_executor();
  asio::co_spawn(ex, refuse_busy(std::move(out), std::make_shared<tcp::socket>(std::move(s))), asio::detached);
}

void admit(Shared& sh, tcp::socket s) {
  boost::system::error_code ec;
  s.non_blocking(true, ec);
  std::shared_ptr<Conn> victim;
  bool admitted = false;
  {
    std::lock_guard<std::mutex> lock(sh.mu);
    if (sh.held >= sh.limits.max_connections) {
      victim = pick_victim(sh);
      if (victim) {
        victim->released = true;
        --sh.held;
      }
    }
    admitted = sh.held < sh.limits.max_connections;
    if (admitted) ++sh.held;
  }
  if (victim) interrupt(victim, true);
  if (!admitted) {
    // Every slot is answering a request: the newcomer is told to come back.
    answer_busy(sh, std::move(s));
    return;
  }
  auto c = std::make_shared<Conn>(std::move(s));
  {
    std::lock_guard<std::mutex> lock(sh.mu);
    c->phase = Phase::head;
    c->since = now();
    sh.conns.emplace(c.get(), c);
  }
  auto ex = c->sock.get_executor();
  asio::co_spawn(ex, run_connection(sh, std::move(c)), asio::detached);
}

// Closes the acceptor and every connection and lets the loops end; on the first loop.
void stop_all(Shared& sh) {
  sh.stopped.store(true);
  boost::system::error_code ec;
  if (sh.acceptor) sh.acceptor->close(ec);
  if (sh.sweep_timer) sh.sweep_timer->cancel();
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard<std::mutex> lock(sh.mu);
    for (const auto& [raw, c] : sh.conns) {
      (void)raw;
      all.push_back(c);
    }
  }
  for (const auto& c : all) interrupt(c, true);
  for (auto& guard : sh.keep_running) guard.reset();
}

// Asio opens and accepts sockets without close-on-exec; a program started later (a tunnel,
// the desktop's file opener) must not inherit the customer port or a customer's connection.
void mark_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

awaitable<void> accept_loop(Shared& sh) {
  while (!sh.stopped.load()) {
    tcp::socket s(*sh.loops[sh.next_loop++ % sh.loops.size()]);
    boost::system::error_code ec;
    co_await sh.acceptor->async_accept(s, asio::redirect_error(use_awaitable, ec));
    if (sh.stopped.load() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or memory: breathe, the sweep frees slots meanwhile.
      support::log_line("Customer server: accept failed: {}", ec.message());
      asio::steady_timer t(sh.ctl(), std::chrono::milliseconds(50));
      co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    mark_close_on_exec(s.native_handle());
    try {
      admit(sh, std::move(s));
    } catch (const std::exception& e) {
      // The newcomer is lost (its socket closes with it); accepting goes on.
      support::log_line("Customer server: connection not taken: {}", e.what());
    }
  }
}

// Checks every connection's deadline against the program clock.
void sweep_once(Shared& sh) {
  const auto& lim = sh.limits;
  const auto t = now();
  std::vector<std::pair<std::shared_ptr<Conn>, bool>> hits;  // connection, silent
  {
    std::lock_guard<std::mutex> lock(sh.mu);
    for (const auto& [raw, c] : sh.conns) {
      (void)raw;
      if (c->released || c->cut.load() || c->timed_out.load()) continue;
      const auto in_phase = t - c->since;
      switch (c->phase) {
        case Phase::idle:
          if (in_phase >= lim.idle_timeout) {
            c->released = true;
            --sh.held;
            hits.emplace_back(c, true);
          }
          break;
        case Phase::head:
          if (in_phase >= lim.head_timeout) hits.emplace_back(c, false);
          break;
        case Phase::body: {
          const double secs = std::chrono::duration<double>(in_phase).count();
          const bool slow = in_phase >= lim.body_grace &&
                            static_cast<double>(c->body_bytes.load()) < secs * static_cast<double>(lim.min_body_rate);
          if (in_phase >= lim.body_timeout || slow) hits.emplace_back(c, false);
          break;
        }
        case Phase::sending:
          if (t - Clock::time_point(Clock::duration(c->progress.load())) >= lim.send_stall) {
            c->released = true;
            --sh.held;
            hits.emplace_back(c, true);
          }
          break;
        case Phase::busy:
          break;
      }
    }
  }
  for (const auto& [c, silent] : hits) interrupt(c, silent);
}

awaitable<void> sweep_loop(Shared& sh) {
  while (!sh.stopped.load()) {
    sh.sweep_timer->expires_after(sh.limits.sweep_interval);
    boost::system::error_code ec;
    co_await sh.sweep_timer->async_wait(asio::redirect_error(use_awaitable, ec));
    if (sh.stopped.load()) co_return;
    try {
      sweep_once(sh);
    } catch (const std::exception& e) {
      support::log_line("Customer server: deadline sweep failed: {}", e.what());
    }
  }
}

}  // namespace

HttpServer::HttpServer(Handler handler, Refusal refusal, BigBody big_body, Limits limits)
    : shared_(std::make_shared<Shared>()) {
  shared_->handler = std::move(handler);
  shared_->refusal = std::move(refusal);
  shared_->big_body = std::move(big_body);
  shared_->limits = limits;
  if (shared_->limits.threads == 0) shared_->limits.threads = 1;
  for (unsigned i = 0; i < shared_->limits.threads; ++i) shared_->loops.push_back(std::make_unique<asio::io_context>(1));
  if (shared_->limits.sweep_interval.count() <= 0) shared_->limits.sweep_interval = std::chrono::milliseconds(250);
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::bind(std::uint16_t port) {
  auto& sh = *shared_;
  tcp::acceptor a(sh.ctl());
  boost::system::error_code ec;
  a.open(tcp::v4(), ec);
  if (!ec) mark_close_on_exec(a.native_handle());
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(tcp::endpoint(asio::ip::address_v4::any(), port), ec);
  if (!ec) a.listen(1024, ec);
  if (!ec) a.non_blocking(true, ec);
  if (ec) throw support::Error(ec.message());
  port_ = a.local_endpoint(ec).port();
  address_ = a.local_endpoint(ec).address().to_string();
  if (address_.empty()) address_ = "0.0.0.0";
  if (sh.acceptor) sh.acceptor->close(ec);
  sh.acceptor.emplace(std::move(a));
}

void HttpServer::stop() {
  auto& sh = *shared_;
  if (sh.stopped.exchange(true)) return;
  // The posted step must not own the shared state: a stop before run(), or one when run()
  // returned early, waits in a loop nobody runs, and owning it would keep the state and the
  // loops it lives in (their descriptors too) alive for good. The step only runs inside
  // run(), while the server and so the state still exist.
  asio::post(sh.ctl(), [weak = std::weak_ptr<Shared>(shared_)] {
    if (auto locked = weak.lock()) stop_all(*locked);
  });
}

std::size_t HttpServer::active_connections() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->held;
}

void HttpServer::run(std::stop_token token) {
  auto& sh = *shared_;
  std::stop_callback on_stop(token, [this] { stop(); });
  if (!sh.acceptor || sh.stopped.load()) return;
  // The loops run until stop_all lets them go, whether or not a connection is on them.
  for (auto& loop : sh.loops) sh.keep_running.push_back(asio::make_work_guard(*loop));
  sh.sweep_timer.emplace(sh.ctl());
  asio::co_spawn(sh.ctl(), accept_loop(sh), asio::detached);
  asio::co_spawn(sh.ctl(), sweep_loop(sh), asio::detached);
  auto work = [](asio::io_context& loop) {
    for (;;) {
      try {
        loop.run();
        return;
      } catch (const std::exception& e) {
        support::log_line("Customer server: event loop error: {}", e.what());
      }
    }
  };
  std::vector<std::thread> pool;
  for (std::size_t i = 1; i < sh.loops.size(); ++i) {
    try {
      pool.emplace_back(work, std::ref(*sh.loops[i]));
    } catch (const std::exception& e) {
      // Without its thread a loop cannot serve: new connections go to the others.
      support::log_line("Customer server: no pool thread: {}", e.what());
      while (sh.keep_running.size() > i) sh.keep_running.pop_back();
      while (sh.loops.size() > i) sh.loops.pop_back();
      break;
    }
  }
  work(sh.ctl());
  for (auto& t : pool) t.join();
  // Each streamed body has handed its result to a loop, or the loops would still run.
  sh.streams.join();
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

void reset_sigpipe_in_child() { ::signal(SIGPIPE, SIG_DFL); }

std::optional<std::string> primary_lan_ipv4(const std::string& probe_address) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(80);
  std::optional<std::string> out;
  if (::inet_pton(AF_INET, probe_address.c_str(), &dst.sin_addr) == 1 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
      char text[INET_ADDRSTRLEN];
      if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) && (ntohl(local.sin_addr.s_addr) >> 24) != 127)
        out = text;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace vellano::delivery::http
