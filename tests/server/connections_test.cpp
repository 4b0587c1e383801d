// ctest-labels: server
// The connection model under pressure: few slots, many slow clients. The server's
// deadlines read the test clock, which stays frozen unless a case moves it.
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <sys/socket.h>

#include <atomic>

#include "server/server_fixture.h"

namespace vellano::testing {
namespace {

namespace dl = vellano::delivery;

std::string sha256(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

// Whether the server has closed the connection (EOF within a moment).
bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK) == 0;
}

class Connections : public ServerFixture {
 protected:
  void start_small(std::size_t slots = 8) {
    dl::http::Limits lim;
    lim.max_connections = slots;
    lim.sweep_interval = std::chrono::milliseconds(20);
    lim.threads = 2;
    dl::testing::set_server_limits(lim);
    start_server();
  }
  // Clients that each sent the start of a head and then trickle: they hold slots until
  // someone needs them.
  std::vector<int> tricklers(int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      int fd = connect_to(port());
      EXPECT_GE(fd, 0);
      send_raw(fd, "GET /health HTTP/1.1\r\nX-Yavas: ");
      fds.push_back(fd);
    }
    return fds;
  }
  void trickle(const std::vector<int>& fds) {
    for (int fd : fds) send_raw(fd, "a");
  }
};

TEST_F(Connections, HealthIsServedWhileTricklingClientsOutnumberTheSlots) {
  start_small();
  auto slow = tricklers(16);
  ASSERT_TRUE(wait_for([&] { return active() == 8; })) << active();
  for (int round = 0; round < 5; ++round) {
    trickle(slow);
    SCOPED_TRACE(round);
    auto r = get("/health");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "Vellano OK");
  }
  for (int fd : slow) ::close(fd);
  EXPECT_TRUE(wait_for([&] { return active() == 0; })) << active();
}

TEST_F(Connections, TheIdlestKeptAliveConnectionIsClosedFirst) {
  start_small();
  std::vector<int> kept;
  for (int i = 0; i < 8; ++i) {
    int fd = connect_to(port());
    ASSERT_GE(fd, 0);
    send_raw(fd, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(read_one(fd).status, 200) << i;
    kept.push_back(fd);
    // Each is idle one second less than the one before.
    support::clock::testing::advance(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(wait_for([&] { return active() == 8; }));
  // Connection 2 is used again, so it is no longer among the idlest.
  send_raw(kept[2], "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(read_one(kept[2]).status, 200);
  // Two newcomers, which stay connected, take the slots of connections 0 and 1, in that
  // order.
  std::vector<int> newcomers;
  for (int expect_closed : {0, 1}) {
    SCOPED_TRACE(expect_closed);
    int fd = connect_to(port());
    ASSERT_GE(fd, 0);
    send_raw(fd, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(read_one(fd).body, "Vellano OK");
    newcomers.push_back(fd);
    EXPECT_TRUE(closed_by_server(kept[static_cast<std::size_t>(expect_closed)]));
  }
  for (int fd : newcomers) ::close(fd);
  for (std::size_t i = 2; i < kept.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(send_raw(kept[i], "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(read_one(kept[i]).body, "Vellano OK");
  }
  for (int fd : kept) ::close(fd);
}

TEST_F(Connections, ADownloadInFlightFinishesWhileTricklersTakeEveryOtherSlot) {
  start_small();
  const auto job = make_job();
  const std::string body = pattern(24u << 20);
  write_file(pkg("p.zip"), body);
  const auto id = sent_delivery(job, pkg("p.zip").string());
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  send_raw(fd, "GET /indir/dosya?t=" + enc(token(id)) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The first bytes arrive; the client then reads nothing while the others crowd in.
  std::string got;
  char buf[65536];
  while (got.size() < 100000) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  auto slow = tricklers(16);
  for (int i = 0; i < 3; ++i) {
    trickle(slow);
    EXPECT_EQ(get("/health").status, 200);
  }
  got += read_all(fd);
  ::close(fd);
  auto r = parse_raw(got);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), body.size());
  EXPECT_TRUE(sha256(r.body) == sha256(body));
  EXPECT_TRUE(wait_for([&] { return download_count(id) == 1; }));
  for (int t : slow) ::close(t);
}

TEST_F(Connections, EverySlotAnsweringGives503) {
  start_small(4);
  const auto job = make_job();
  write_file(pkg("big.zip"), pattern(32u << 20));
  const auto id = sent_delivery(job, pkg("big.zip").string());
  // Four downloads whose clients read nothing hold every slot while they are answered.
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    int fd = connect_to(port());
    ASSERT_GE(fd, 0);
    send_raw(fd, "GET /indir/dosya?t=" + enc(token(id)) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    char c;
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10000), 0);
    ASSERT_EQ(::recv(fd, &c, 1, MSG_PEEK), 1);
    held.push_back(fd);
  }
  auto over = get("/health");
  EXPECT_EQ(over.status, 503);
  EXPECT_EQ(over.header("Retry-After"), "5");
  EXPECT_EQ(over.header("X-Content-Type-Options"), "nosniff");
  for (int h : held) ::close(h);
  EXPECT_TRUE(wait_for([&] { return get("/health").status == 200; }));
}

TEST_F(Connections, DeadlinesFollowTheClock) {
  dl::http::Limits lim;
  lim.sweep_interval = std::chrono::milliseconds(20);
  lim.head_timeout = std::chrono::seconds(10);
  lim.idle_timeout = std::chrono::seconds(5);
  lim.body_grace = std::chrono::seconds(3);
  lim.min_body_rate = 100;
  dl::testing::set_server_limits(lim);
  start_server();
  using std::chrono::milliseconds;
  // A head whose bytes keep coming is still cut at its whole-lifetime cap.
  {
    int fd = connect_to(port());
    ASSERT_TRUE(wait_for([&] { return active() == 1; }));
    send_raw(fd, "GET /health HTTP/1.1\r\n");
    for (int i = 0; i < 9; ++i) {
      support::clock::testing::advance(milliseconds(1000));
      ASSERT_TRUE(send_raw(fd, "X: y\r\n")) << i;
    }
    EXPECT_EQ(parse_raw(read_all_advancing(fd, milliseconds(500))).status, 408);
    ::close(fd);
  }
  // A body slower than the minimum rate after its grace: 408.
  {
    int fd = connect_to(port());
    send_raw(fd, "POST /dogrula HTTP/1.1\r\nHost: x\r\nContent-Length: 10000\r\n\r\nt=");
    EXPECT_EQ(parse_raw(read_all_advancing(fd, milliseconds(500))).status, 408);
    ::close(fd);
  }
  // A body at the rate is read whole however long it takes overall.
  {
    int fd = connect_to(port());
    const std::string form = "t=bozuk&x=" + std::string(1990, 'a');
    send_raw(fd, "POST /dogrula HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(form.size()) + "\r\n\r\n");
    for (std::size_t off = 0; off < form.size(); off += 200) {
      support::clock::testing::advance(milliseconds(1000));
      ASSERT_TRUE(send_raw(fd, form.substr(off, 200)));
    }
    EXPECT_NE(read_all(fd).find("Doğrulama bağlantısının süresi dolmuş."), std::string::npos);
    ::close(fd);
  }
  // A kept-alive connection is closed, silently, once idle for idle_timeout.
  {
    int fd = connect_to(port());
    send_raw(fd, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(read_one(fd).status, 200);
    EXPECT_EQ(read_all_advancing(fd, milliseconds(500)), "");
    ::close(fd);
  }
  EXPECT_TRUE(wait_for([&] { return active() == 0; })) << active();
}

TEST_F(Connections, AStopRequestEndsServing) {
  start_small();
  int idle = connect_to(port());
  send_raw(idle, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(read_one(idle).status, 200);
  server_->stop_source().request_stop();
  EXPECT_TRUE(wait_for([&] { return !server_->listening(); }));
  EXPECT_TRUE(closed_by_server(idle));
  ::close(idle);
  EXPECT_LT(connect_to(port()), 0);
}

// A body whose last transfer coding is not chunked has no knowable length.
TEST_F(Connections, TransferCodingsOtherThanChunkedLastAreRefusedAndClosed) {
  start_server();
  struct Case {
    std::string te;
    int status;
  };
  const std::vector<Case> cases = {
      {"chunked", 200},         {"gzip, chunked", 200}, {"CHUNKED", 200},
      {"chunked, gzip", 400},   {"gzip", 400},          {"identity", 400},
      {"chunked,", 200},        {"x-custom", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.te);
    int fd = connect_to(port());
    send_raw(fd, "POST /dogrula HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + c.te +
                     "\r\n\r\n7\r\nt=bozuk\r\n0\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string got = read_all(fd);
    ::close(fd);
    EXPECT_EQ(parse_raw(got).status, c.status);
    // After a refusal nothing more is read from the connection.
    EXPECT_EQ(got.find("Vellano OK") != std::string::npos, c.status == 200);
  }
}

}  // namespace
}  // namespace vellano::testing
