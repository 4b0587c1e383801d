#include "delivery/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include "shutdown/shutdown.h"
#include "support/ascii.h"
#include "support/error.h"
#include "support/log.h"

namespace vellano::delivery::http {

namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

const std::string* Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (support::ascii_iequals(k, name)) return &v;
  return nullptr;
}

FileBody::~FileBody() {
  if (fd >= 0) ::close(fd);
}

struct HttpServer::Shared {
  Handler handler;
  Refusal refusal;
  BigBody big_body;
  Limits limits;
  std::atomic<std::size_t> active{0};
  int stop_fd = -1;
  ~Shared() {
    if (stop_fd >= 0) ::close(stop_fd);
  }
};

namespace {

// Waits until fd is ready for `events` or the deadline passes; also wakes on the stop
// eventfd when given. Returns 1 ready, 0 time-out, -1 stopped or error.
int wait_ready(int fd, short events, Clock::time_point deadline, int stop_fd = -1) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(p, stop_fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (stop_fd >= 0 && (p[1].revents & POLLIN)) return -1;
    if (p[0].revents) return 1;
  }
}

class Conn {
 public:
  Conn(int fd, std::shared_ptr<HttpServer::Shared> sh) : fd_(fd), sh_(std::move(sh)) {}
  ~Conn() { ::close(fd_); }

  // Reads some bytes into buf_; false on close, error or deadline.
  bool read_some(Clock::time_point deadline, int stop_fd = -1) {
    char tmp[16 * 1024];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n > 0) {
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      const int w = wait_ready(fd_, POLLIN, deadline, stop_fd);
      if (w != 1) {
        timed_out_ = w == 0;
        return false;
      }
    }
  }

  // Sends everything; false when the client is gone or no byte moved for send_stall.
  bool send_all(const char* data, std::size_t size, bool more) {
    while (size > 0) {
      ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
      if (n > 0) {
        data += n;
        size -= static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (wait_ready(fd_, POLLOUT, Clock::now() + sh_->limits.send_stall) != 1) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  bool send_file(FileBody& f) {
    off_t off = static_cast<off_t>(f.offset);
    std::uint64_t left = f.length;
    bool plain = false;
    std::vector<char> chunk;
    while (left > 0) {
      if (!plain) {
        ssize_t n = ::sendfile(fd_, f.fd, &off, static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30)));
        if (n > 0) {
          left -= static_cast<std::uint64_t>(n);
          f.sent += static_cast<std::uint64_t>(n);
          continue;
        }
        if (n == 0) return false;  // the file became shorter
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          if (wait_ready(fd_, POLLOUT, Clock::now() + sh_->limits.send_stall) != 1) return false;
          continue;
        }
        if (errno == EINVAL || errno == ENOSYS) {
          plain = true;
          chunk.resize(256 * 1024);
          continue;
        }
        return false;
      }
      ssize_t r = ::pread(f.fd, chunk.data(), std::min<std::uint64_t>(left, chunk.size()), off);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      if (!send_all(chunk.data(), static_cast<std::size_t>(r), left > static_cast<std::uint64_t>(r))) return false;
      off += r;
      left -= static_cast<std::uint64_t>(r);
      f.sent += static_cast<std::uint64_t>(r);
    }
    return true;
  }

  void serve();

 private:
  // Reads one request head into `req`; 0 ok, -1 connection done silently, or a status.
  int read_head(bhttp::request_parser<bhttp::string_body>& p, Request& req, bool first);
  int read_body(bhttp::request_parser<bhttp::string_body>& p, Request& req);
  // Writes the response; false when the connection cannot go on.
  bool write(const Request& req, Response& res, bool keep_alive);
  Response refuse(int status, const Request& partial) {
    Response r;
    try {
      r = sh_->refusal(status, partial);
    } catch (...) {
      r = Response{};
      r.status = status;
    }
    r.status = status;
    r.close = true;
    return r;
  }

  int fd_;
  std::shared_ptr<HttpServer::Shared> sh_;
  std::string buf_;
  bool timed_out_ = false;
};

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

int Conn::read_head(bhttp::request_parser<bhttp::string_body>& p, Request& req, bool first) {
  const auto& lim = sh_->limits;
  // Before the first byte a kept-alive connection may idle; the head then has its own time.
  if (buf_.empty()) {
    auto idle = first ? lim.head_timeout : lim.idle_timeout;
    if (!read_some(Clock::now() + idle, sh_->stop_fd)) return first && timed_out_ ? 408 : -1;
  }
  auto deadline = Clock::now() + lim.head_timeout;
  // Whether the request line is already known to be short enough: a head over the limit
  // is then 431, else 414 (the target is what made it too long).
  bool line_ok = false;
  for (;;) {
    if (!line_ok) {
      auto eol = buf_.find("\r\n");
      if (eol != std::string::npos) line_ok = eol <= lim.max_target + 16;
    }
    boost::system::error_code ec;
    std::size_t n = p.put(boost::asio::buffer(buf_.data(), buf_.size()), ec);
    buf_.erase(0, n);
    if (p.is_header_done()) break;
    if (ec && ec != bhttp::error::need_more) return ec == bhttp::error::header_limit ? (line_ok ? 431 : 414) : 400;
    if (buf_.size() > lim.max_header) return line_ok ? 431 : 414;
    if (!read_some(deadline)) return timed_out_ ? 408 : -1;
  }
  const auto& h = p.get();
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  req.version = h.version() == 10 ? 10 : 11;
  for (const auto& f : h) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if (req.target.size() > lim.max_target) return 414;
  if (req.target.empty() || (req.target[0] != '/' && !support::ascii_istarts_with(req.target, "http://") &&
                             !support::ascii_istarts_with(req.target, "https://")))
    return 400;
  for (unsigned char c : req.target)
    if (c <= 0x20 || c == 0x7F) return 400;
  req.target = to_origin_form(req.target);
  return 0;
}

int Conn::read_body(bhttp::request_parser<bhttp::string_body>& p, Request& req) {
  const auto& lim = sh_->limits;
  std::size_t limit = sh_->big_body && sh_->big_body(req) ? lim.max_big_body : lim.max_body;
  if (p.is_done()) return 0;
  if (auto len = p.content_length(); len && *len > limit) return 413;
  if (const auto* e = req.header("Expect"); e && support::ascii_iequals(*e, "100-continue")) {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!send_all(kContinue, sizeof kContinue - 1, false)) return -1;
  }
  auto deadline = Clock::now() + lim.body_timeout;
  p.eager(true);
  for (;;) {
    if (!buf_.empty()) {
      boost::system::error_code ec;
      std::size_t n = p.put(boost::asio::buffer(buf_.data(), buf_.size()), ec);
      buf_.erase(0, n);
      if (p.get().body().size() > limit) return 413;
      if (p.is_done()) break;
      if (ec && ec != bhttp::error::need_more) return 400;
      if (n > 0 && !buf_.empty()) continue;
    }
    if (!read_some(deadline)) return timed_out_ ? 408 : -1;
  }
  req.body = std::move(p.get().body());
  return 0;
}

class ChunkedSink : public ChunkSink {
 public:
  ChunkedSink(Conn& c, bool chunked, std::function<bool(const char*, std::size_t, bool)> send)
      : chunked_(chunked), send_(std::move(send)) {
    (void)c;
  }
  bool write(const char* data, std::size_t size) override {
    if (broken_) return false;
    if (size == 0) return true;
    if (chunked_) {
      char head[32];
      int n = std::snprintf(head, sizeof head, "%zx\r\n", size);
      if (!send_(head, static_cast<std::size_t>(n), true) || !send_(data, size, true) || !send_("\r\n", 2, true))
        broken_ = true;
    } else if (!send_(data, size, true)) {
      broken_ = true;
    }
    return !broken_;
  }
  bool finish() {
    if (broken_) return false;
    return chunked_ ? send_("0\r\n\r\n", 5, false) : true;
  }

 private:
  bool chunked_;
  bool broken_ = false;
  std::function<bool(const char*, std::size_t, bool)> send_;
};

bool Conn::write(const Request& req, Response& res, bool keep_alive) {
  const bool head_only = req.method == "HEAD";
  const bool streamed = static_cast<bool>(res.stream);
  const bool chunked = streamed && req.version == 11;
  if (streamed && !chunked) keep_alive = false;
  if (res.close) keep_alive = false;

  bhttp::response<bhttp::empty_body> h{static_cast<bhttp::status>(res.status), req.version};
  for (const auto& [k, v] : res.headers) h.insert(k, v);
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

  bool has_body = !head_only && (res.file ? res.file->length > 0 : streamed || !res.body.empty());
  bool complete = false;
  bool ok = send_all(out.data(), out.size(), has_body);
  if (ok && !head_only) {
    if (res.file) {
      ok = send_file(*res.file);
    } else if (streamed) {
      ChunkedSink sink(*this, chunked,
                       [this](const char* d, std::size_t n, bool more) { return send_all(d, n, more); });
      bool produced = false;
      try {
        produced = res.stream(sink);
      } catch (const std::exception& e) {
        support::log_line("Customer server: streamed answer failed: {}", e.what());
      }
      ok = produced && sink.finish();
      if (!produced) keep_alive = false;
    } else if (!res.body.empty()) {
      ok = send_all(res.body.data(), res.body.size(), false);
    }
    complete = ok;
  }
  if (res.on_sent) {
    try {
      res.on_sent(complete);
    } catch (const std::exception& e) {
      support::log_line("Customer server: after-send step failed: {}", e.what());
    }
  }
  return ok && keep_alive;
}

void Conn::serve() {
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool first = true;
  while (shutdown::app_running()) {
    bhttp::request_parser<bhttp::string_body> p;
    p.header_limit(static_cast<std::uint32_t>(sh_->limits.max_header));
    // The route's limit is applied by hand once the target is known.
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    p.eager(false);
    Request req;
    int st = read_head(p, req, first);
    first = false;
    if (st < 0) return;
    if (st == 0) st = read_body(p, req);
    if (st < 0) return;
    if (st > 0) {
      Response r = refuse(st, req);
      if (req.method.empty()) req.method = "GET";
      write(req, r, false);
      return;
    }
    Response res;
    try {
      res = sh_->handler(req);
    } catch (const std::exception& e) {
      support::log_line("Customer server: request failed: {}", e.what());
      res = Response{};
      res.status = 500;
      res.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
      res.body = "Internal Server Error";
      res.close = true;
    }
    if (!write(req, res, p.keep_alive())) return;
  }
}

}  // namespace

HttpServer::HttpServer(Handler handler, Refusal refusal, BigBody big_body, Limits limits)
    : shared_(std::make_shared<Shared>()) {
  shared_->handler = std::move(handler);
  shared_->refusal = std::move(refusal);
  shared_->big_body = std::move(big_body);
  shared_->limits = limits;
  shared_->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared_->stop_fd < 0) throw support::Error(fmt::format("Sunucu durdurma olayı açılamadı: {}", std::strerror(errno)));
  stop_fd_ = shared_->stop_fd;
}

HttpServer::~HttpServer() {
  stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void HttpServer::bind(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw support::Error(std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(fd, 1024) < 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    throw support::Error(err);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = fd;
  port_ = ntohs(a.sin_port);
  char text[INET_ADDRSTRLEN] = {};
  address_ = ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text) ? text : "0.0.0.0";
}

void HttpServer::stop() {
  if (stop_fd_ >= 0) {
    std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
  }
}

std::size_t HttpServer::active_connections() const { return shared_->active.load(); }

void HttpServer::run() {
  while (shutdown::app_running()) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int n = ::poll(p, 2, 1000);
    if (n < 0 && errno != EINTR) return;
    if (p[1].revents & POLLIN) return;
    if (n <= 0 || !(p[0].revents & POLLIN)) continue;
    for (;;) {
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) break;
      auto sh = shared_;
      if (sh->active.load() >= sh->limits.max_connections) {
        Request none;
        Response r;
        try {
          r = sh->refusal(503, none);
        } catch (...) {
        }
        r.status = 503;
        std::string out = fmt::format("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nConnection: close\r\n");
        for (const auto& [k, v] : r.headers)
          if (!support::ascii_iequals(k, "Retry-After")) out += k + ": " + v + "\r\n";
        out += fmt::format("Content-Length: {}\r\n\r\n", r.body.size()) + r.body;
        (void)!::send(c, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(c);
        continue;
      }
      sh->active.fetch_add(1);
      try {
        std::thread([c, sh] {
          {
            Conn conn(c, sh);
            try {
              conn.serve();
            } catch (const std::exception& e) {
              support::log_line("Customer server: connection failed: {}", e.what());
            }
          }
          sh->active.fetch_sub(1);
        }).detach();
      } catch (const std::exception& e) {
        sh->active.fetch_sub(1);
        ::close(c);
        support::log_line("Customer server: no thread for a connection: {}", e.what());
      }
    }
  }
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
