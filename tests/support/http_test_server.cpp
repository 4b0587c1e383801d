/*
 * Answers HTTP requests on the loopback interface with whatever bytes a test's handler returns,
 * and keeps a record of what came in. The constructor opens the socket and starts one thread,
 * which takes connections one after another: read the head, read the body, record, call the
 * handler, send, close. The record is shared with the test's thread and guarded by a mutex, while
 * an atomic flag ends the loop. Two helpers give tests port numbers on which nothing listens.
 */
#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "support/ascii.h"

namespace vellano::testing {

namespace {

// Returns the listening socket, which the caller must close, and stores the port through port_out.
// Binding to port 0 lets the kernel choose a free one, and getsockname then tells which.
int listen_on_loopback(int* port_out) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port_out = ntohs(addr.sin_port);
  return fd;
}

// send may take only part of the data, so the loop goes on from the offset reached. MSG_NOSIGNAL
// turns a client that has hung up into an error return; otherwise SIGPIPE would end the whole test
// program.
void send_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

HttpTestServer::HttpTestServer(Handler handler) : handler_(std::move(handler)) {
  // Listening starts before the thread does, so port_ is set and clients can connect as soon as
  // the constructor returns.
  listen_fd_ = listen_on_loopback(&port_);
  thread_ = std::thread([this] { serve(); });
}

HttpTestServer::~HttpTestServer() {
  // The order matters: flag, join, close. The thread may still be polling the socket, so it must
  // be gone before the descriptor is closed.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::string HttpTestServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::string HttpTestServer::reply(int status, const std::string& reason, const std::string& body,
                                  const std::vector<std::string>& extra_headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + (reason.empty() ? "" : " " + reason) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& h : extra_headers) out += h + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

void HttpTestServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit is how the loop gets to look at stop_ again when no client comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void HttpTestServer::handle(int fd) {
  std::string data;
  char buf[65536];
  size_t head_end = std::string::npos;
  auto read_more = [&]() -> bool {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
    return true;
  };
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    // A client that leaves, or stays silent for five seconds, before the blank line is neither
    // recorded nor answered.
    if (!read_more()) return;
  }
  RecordedRequest req;
  req.head = data.substr(0, head_end);
  const size_t sp1 = req.head.find(' ');
  const size_t sp2 = req.head.find(' ', sp1 + 1);
  req.method = req.head.substr(0, sp1);
  // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
  // position 4: "/x".
  req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t content_length = 0;
  size_t pos = req.head.find("\r\n");
  while (pos != std::string::npos && pos < req.head.size()) {
    size_t next = req.head.find("\r\n", pos + 2);
    std::string line = req.head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    // 15 is the length of "content-length:". strtoul skips the space after it and gives 0 when no
    // number follows.
    if (support::ascii_istarts_with(line, "content-length:")) content_length = std::strtoul(line.c_str() + 15, nullptr, 10);
    pos = next;
  }
  const size_t body_start = head_end + 4;
  while (data.size() < body_start + content_length) {
    if (!read_more()) break;
  }
  req.body = data.substr(body_start, content_length);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the answer goes out, so a test that has its response finds the request in
    // requests().
    requests_.push_back(req);
  }
  send_all(fd, handler_(req));
  ::shutdown(fd, SHUT_WR);
}

int unused_port() {
  int port = 0;
  int fd = listen_on_loopback(&port);
  ::close(fd);
  return port;
}

ClosedPort::ClosedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero here, so bind picks a free one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

ClosedPort::~ClosedPort() { ::close(fd_); }

}  // namespace vellano::testing
