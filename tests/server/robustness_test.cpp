// ctest-labels: server
// Whatever a client sends, the server answers or closes, keeps serving /health, and its
// connections (and any thread they used) all end again.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include "server/server_fixture.h"

namespace vellano::testing {
namespace {

namespace dl = vellano::delivery;

int thread_count() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

class Robustness : public ServerFixture {
 protected:
  void expect_healthy() {
    EXPECT_EQ(get("/health").body, "Vellano OK");
    EXPECT_TRUE(wait_for([&] { return thread_count() <= base_threads_ + 1; }))
        << thread_count() << " vs " << base_threads_;
    EXPECT_TRUE(wait_for([&] { return active() == 0; })) << active();
  }
  int base_threads_ = 0;
};

TEST_F(Robustness, HostileClientsLeaveTheServerServing) {
  dl::http::Limits lim;
  lim.head_timeout = std::chrono::milliseconds(1500);
  lim.idle_timeout = std::chrono::milliseconds(1500);
  lim.body_timeout = std::chrono::milliseconds(1500);
  dl::testing::set_server_limits(lim);
  start_server();
  get("/health");
  ASSERT_TRUE(wait_for([&] { return server_ && thread_count() > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  base_threads_ = thread_count();

  // Malformed request lines, bad percent-encoding and bad UTF-8, absolute forms.
  struct Case {
    std::string raw;
    int status;
  };
  const std::vector<Case> cases = {
      {"BLAH\r\n\r\n", 400},
      {"GET\r\n\r\n", 400},
      {"GET /health HTTP/9.9\r\n\r\n", 400},
      {"GET health HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /indir?t=%ZZ%%%C3%28 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 403},
      {"GET /indir/dosya?t=%FF%FE HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 403},
      {"GET /download/%C0%AF/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
      {"GET http://evil.example/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},
      {"GET https://evil.example HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},
      {"GET /health HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400},
      {"POST /dogrula HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", 400},
      {"POST /dogrula HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\nzz\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 50));
    EXPECT_EQ(request(c.raw).status, c.status);
  }
  // A one-megabyte header.
  EXPECT_EQ(request("GET /health HTTP/1.1\r\nX: " + std::string(1 << 20, 'a') + "\r\n\r\n").status, 431);
  // A client sending one byte every 0.6 s (of the test clock) never gets its head in.
  {
    int fd = connect_to(port());
    ASSERT_TRUE(wait_for([&] { return active() >= 1; }));
    const std::string req = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string got;
    for (std::size_t i = 0; i < req.size() && i < 4; ++i) {
      send_raw(fd, req.substr(i, 1));
      support::clock::testing::advance(std::chrono::milliseconds(600));
    }
    got = read_all_advancing(fd, std::chrono::milliseconds(100));
    EXPECT_EQ(parse_raw(got).status, 408);
    ::close(fd);
  }
  // A lying Content-Length, then the client goes away.
  {
    int fd = connect_to(port());
    send_raw(fd, "POST /dogrula HTTP/1.1\r\nHost: x\r\nContent-Length: 50000\r\n\r\nt=1");
    ::close(fd);
  }
  expect_healthy();

  // 500 parallel connections, each asking for /health: more than the server's slots. Each
  // is answered, refused with 503, or closed unanswered: a newcomer that finds every slot
  // taken makes room by cutting the connection whose request head began longest ago, and
  // on a loaded machine that can be one of the burst whose request is not read yet. None
  // hangs and none gets anything else.
  std::vector<std::thread> clients;
  std::atomic<int> ok{0}, refused{0}, cut{0};
  std::atomic<int> unconnected{0}, hung{0}, other{0}, connect_errno{0};
  for (int i = 0; i < 500; ++i)
    clients.emplace_back([&] {
      int fd = connect_to(port());
      if (fd < 0) {
        ++unconnected;
        connect_errno = errno;
        return;
      }
      send_raw(fd, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      const auto began = std::chrono::steady_clock::now();
      const std::string got = read_all(fd, std::chrono::seconds(20));
      auto r = parse_raw(got);
      if (r.status == 200 && r.body == "Vellano OK") {
        ++ok;
      } else if (r.status == 503) {
        ++refused;
      } else if (!got.empty()) {
        ++other;
      } else if (std::chrono::steady_clock::now() - began >= std::chrono::seconds(20)) {
        ++hung;
      } else {
        ++cut;
      }
      ::close(fd);
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok + refused + cut, 500) << unconnected << " not connected (errno " << connect_errno << "), " << hung
                                     << " hung, " << other << " other answers";
  EXPECT_GT(ok.load(), 0);
  expect_healthy();

  // Clients that disconnect mid-download.
  const auto job = make_job();
  write_file(pkg("big.zip"), pattern(16 << 20));
  const auto id = sent_delivery(job, pkg("big.zip").string());
  for (int i = 0; i < 20; ++i) {
    int fd = connect_to(port());
    send_raw(fd, "GET /indir/dosya?t=" + enc(token(id)) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    char buf[4096];
    (void)::recv(fd, buf, sizeof buf, 0);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  expect_healthy();
  EXPECT_EQ(download_count(id), 0);
}

TEST_F(Robustness, StalledReaderIsCutAndBytesBeyondAShortContentLengthAreRefused) {
  dl::http::Limits lim;
  lim.head_timeout = std::chrono::milliseconds(1500);
  lim.idle_timeout = std::chrono::milliseconds(1500);
  lim.send_stall = std::chrono::milliseconds(1000);
  dl::testing::set_server_limits(lim);
  start_server();
  get("/health");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  base_threads_ = thread_count();

  // A client that asks for a large package and then reads nothing: once no byte has moved
  // for the stall limit the server gives up on it, and the download does not count.
  const auto job = make_job();
  const std::size_t size = 64u << 20;
  write_file(pkg("big.zip"), pattern(size));
  const auto id = sent_delivery(job, pkg("big.zip").string());
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  send_raw(fd, "GET /indir/dosya?t=" + enc(token(id)) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(wait_for([&] { return active() == 1; }));
  // Its connection ends while the client still reads nothing, once the test clock has
  // moved past the stall limit.
  for (int i = 0; i < 500 && active() > 0; ++i) {
    support::clock::testing::advance(std::chrono::milliseconds(200));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(active(), 0u);
  const std::string got = read_all(fd, std::chrono::seconds(10));
  ::close(fd);
  EXPECT_EQ(parse_raw(got).status, 200);
  EXPECT_LT(got.size(), size);
  EXPECT_EQ(download_count(id), 0);

  // A Content-Length shorter than what follows: the request is answered with its declared
  // body, and the rest is read as the next request, which is refused.
  fd = connect_to(port());
  send_raw(fd, "POST /dogrula HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\nt=bozuk\x01\x02 garbage \xff\r\n\r\n");
  const std::string both = read_all(fd, std::chrono::seconds(5));
  ::close(fd);
  EXPECT_NE(both.find("Doğrulama bağlantısının süresi dolmuş."), std::string::npos) << both.substr(0, 200);
  EXPECT_NE(both.find("HTTP/1.1 400 "), std::string::npos) << both.substr(0, 200);
  expect_healthy();
}

}  // namespace
}  // namespace vellano::testing
