// A running customer server on a free port over a real SQLite file, and a raw-socket
// client, for the server tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "db/time.h"
#include "delivery/delivery_fixture.h"
#include "delivery/download.h"
#include "delivery/server.h"
#include "delivery/signing_key.h"
#include "mail/services.h"
#include "support/ascii.h"
#include "support/clock.h"
#include "support/url.h"

namespace vellano::testing {

// Gives the server tests a real customer server and a client that speaks raw bytes, so malformed
// requests, cut connections and exact headers can be tested without an HTTP library correcting
// them. The free functions connect, send, read until close and parse an answer into a RawResponse;
// the fixture's request chains them, and get and post build the text for it. start_server has to
// run before anything that uses server_, including token. Deadlines of the client helpers use real
// time, while read_all_advancing moves the test clock that the server's own deadlines read.
struct RawResponse {
  int status = 0;
  std::string head;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  // An absent header and an empty one both give an empty string; has tells them apart. Names are
  // stored in lower case, so the lookup lowers its argument too.
  std::string header(const std::string& name) const {
    auto it = headers.find(support::ascii_lower(name));
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& name) const { return headers.count(support::ascii_lower(name)) > 0; }
};

inline int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_raw(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE.
    // send may take only part of the data, so the loop goes on from off.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Everything the server sends until it closes (or `timeout` passes).
inline std::string read_all(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  std::string out;
  char buf[65536];
  // The steady clock keeps this limit in real time, whatever a test does to the test clock. Each
  // poll gets the time that is left, so a slow trickle of bytes cannot extend the total.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Like read_all, but each time nothing arrives for a moment the test clock moves on by
// `step`: the server's deadlines read that clock.
inline std::string read_all_advancing(int fd, std::chrono::milliseconds step, int max_steps = 100) {
  std::string out;
  char buf[65536];
  // Only silent rounds count towards max_steps, as the branch that receives data skips the
  // increment. With the defaults, silence ends the call after 100 rounds of 50 ms, about five real
  // seconds.
  for (int i = 0; i < max_steps;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    support::clock::testing::advance(step);
    ++i;
  }
  return out;
}

inline RawResponse parse_raw(const std::string& raw) {
  RawResponse r;
  auto end = raw.find("\r\n\r\n");
  // A head that never became complete leaves status 0, which matches no expected status.
  if (end == std::string::npos) return r;
  r.head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  // The code starts at offset 9, after "HTTP/1.1 " with its space: "HTTP/1.1 408 Request Timeout"
  // gives 408.
  if (r.head.size() > 12) r.status = std::stoi(r.head.substr(9, 3));
  std::size_t pos = r.head.find("\r\n");
  while (pos != std::string::npos) {
    std::size_t next = r.head.find("\r\n", pos + 2);
    std::string line = r.head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace(support::ascii_lower(line.substr(0, colon)), v);
    }
    pos = next;
  }
  return r;
}

// Reads one whole answer with a Content-Length from a kept-alive connection.
inline RawResponse read_one(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto r = parse_raw(got);
      // A missing Content-Length counts as 0, so the answer is complete as soon as its head is.
      // Bytes after the declared body are dropped, so a second answer that arrived in the same
      // read is lost to the next call.
      const auto len = std::stoul(r.header("Content-Length").empty() ? "0" : r.header("Content-Length"));
      if (got.size() >= end + 4 + len) {
        r.body = got.substr(end + 4, len);
        return r;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return {};
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// Decodes a chunked body.
inline std::string dechunk(const std::string& body, bool* complete = nullptr) {
  std::string out;
  std::size_t pos = 0;
  if (complete) *complete = false;
  for (;;) {
    auto eol = body.find("\r\n", pos);
    if (eol == std::string::npos) return out;
    // The size line is hexadecimal. For 4, CRLF, abcd, CRLF, 0, CRLF the first pass has eol at 1,
    // takes four bytes from 3 and moves pos to 9, where the zero size ends the body and sets
    // complete.
    std::size_t n = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
    if (n == 0) {
      if (complete) *complete = true;
      return out;
    }
    // A chunk cut short is left out of the result and complete stays false, so a test can tell a
    // broken transfer from a finished one.
    if (eol + 2 + n > body.size()) return out;
    out += body.substr(eol + 2, n);
    pos = eol + 2 + n + 2;
  }
}

class ServerFixture : public DeliveryFixture {
 protected:
  void SetUp() override {
    DeliveryFixture::SetUp();
    // As the program does at start-up: a client that goes away must not end the process.
    delivery::http::ignore_sigpipe();
  }
  void TearDown() override {
    // The server is stopped first, while the database and files of the base fixture still exist
    // for requests that are ending.
    stop_server();
    delivery::testing::reset_server_limits();
    DeliveryFixture::TearDown();
  }
  void start_server(std::uint16_t port = 0) {
    server_ = std::make_shared<delivery::DownloadServer>(state().download_secret, services_->slot,
                                                         mail::web_verifier(services_->slot), port,
                                                         db_path().string());
    server_->start();
    // With port 0 the system picks a free port, so listening must come soon. A given port may be
    // taken, and then the caller checks the state itself.
    if (port == 0) {
      ASSERT_TRUE(wait_for([&] { return server_->listening(); }));
    }
  }
  void stop_server() {
    if (server_) server_->shutdown();
    server_.reset();
  }
  int port() const { return server_->port(); }
  std::size_t active() const { return delivery::testing::active_connections(*server_); }

  RawResponse request(const std::string& raw) {
    int fd = connect_to(port());
    EXPECT_GE(fd, 0);
    send_raw(fd, raw);
    // read_all returns when the server closes, so the raw request should ask for Connection: close
    // or be one the server closes on; otherwise the call lasts until an idle limit or the 20
    // second timeout.
    auto r = parse_raw(read_all(fd));
    ::close(fd);
    return r;
  }
  // Each header in extra must bring its own CRLF, because the blank line that ends the head is
  // added right after it.
  RawResponse get(const std::string& target, const std::string& extra = "") {
    return request("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n");
  }
  RawResponse post(const std::string& target, const std::string& body, const std::string& extra = "") {
    return request("POST " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
                   "application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body);
  }

  // A package's place in the delivery cache (the folder is created), the only folder
  // besides the job's own that the server serves packages from.
  std::filesystem::path pkg(const std::string& name) {
    std::filesystem::create_directories(delivery::deliveries_dir());
    return delivery::deliveries_dir() / name;
  }

  // A sent delivery of the job whose package is the file at `path`.
  std::string sent_delivery(const std::string& job, const std::string& path, const std::string& packaging = "zip",
                            const std::string& status = "sent", const std::string& name = "paket.zip") {
    // The row records the file's real size, or 0 when path does not exist, which lets tests create
    // deliveries whose package is missing.
    const std::string id = support::new_uuid_v4();
    auto g = db().lock();
    g->execute(
        "INSERT INTO deliveries (id, wedding_id, channel, file_count, zip_size, zip_path, download_filename, status, "
        "created_at, packaging, link_expires_at) VALUES (?1, ?2, 'email', 3, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        id, job, static_cast<std::int64_t>(std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0), path,
        name, status, db::now_iso(), packaging, delivery::link_expires_iso_for_days(7));
    return id;
  }
  std::string token(const std::string& delivery_id) {
    return server_->create_token(delivery_id, support::clock::unix_now() + 7 * 86400);
  }
  std::string enc(const std::string& t) { return support::url::percent_encode(t); }
  std::int64_t download_count(const std::string& id) {
    return count("SELECT COALESCE(download_count, 0) FROM deliveries WHERE id = '" + id + "'");
  }

  std::shared_ptr<delivery::DownloadServer> server_;
};

// Bytes 0..n-1 as (i * 7 + i / 251) mod 256, so every offset is distinguishable.
inline std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // For example offset 251 gives 1757 + 1 = 1758, which is 222 modulo 256. The i / 251 term shifts
  // the sequence, so it does not simply repeat every 256 bytes.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

}  // namespace vellano::testing
