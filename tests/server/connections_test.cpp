// ctest-labels: server
// The connection model under pressure: few slots, many slow clients. The server's
// deadlines read the test clock, which stays frozen unless a case moves it.
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <sys/socket.h>

#include <atomic>

#include "delivery/link_gate.h"
#include "delivery/router.h"
#include "server/server_fixture.h"

namespace vellano::testing {
namespace {

namespace dl = vellano::delivery;

std::string sha256(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

// A client that asks for `target` on a connection with a small receive buffer and, once
// the head of the answer is in, reads nothing more: a download held open by the slowest
// of readers. Returns the descriptor and the answer's head (status and headers).
std::pair<int, RawResponse> slow_reader(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 16 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {-1, {}};
  }
  send_raw(fd, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  // A short answer has come whole (the refusals close after it): read it to its end.
  auto head = parse_raw(got);
  if (head.status != 200) head = parse_raw(got + read_all(fd));
  return {fd, head};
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
  // A customer reads this answer: it says in Turkish to come back shortly.
  auto over = get("/health");
  EXPECT_EQ(over.status, 503);
  EXPECT_EQ(over.header("Retry-After"), "5");
  EXPECT_EQ(over.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(over.body, dl::kServerBusyText);
  EXPECT_EQ(over.header("X-Content-Type-Options"), "nosniff");
  for (int h : held) ::close(h);
  EXPECT_TRUE(wait_for([&] { return get("/health").status == 200; }));
}

// One link's holder opens 300 slow downloads, more than the server has slots (256). Only
// a few of them are answered with the package; every other is told at once, in Turkish,
// to come back later, and closed, so it holds no slot. Meanwhile another link's download
// and /health are answered as always, and once the holder lets go the link downloads
// again.
TEST_F(Connections, OneLinksSlowDownloadsLeaveTheServerToEveryoneElse) {
  start_server();
  // More connections than the server has slots.
  ASSERT_LT(dl::http::Limits{}.max_connections, 300u);
  const auto job = make_job();
  const std::string big = pattern(24u << 20);
  write_file(pkg("buyuk.zip"), big);
  const auto held_id = sent_delivery(job, pkg("buyuk.zip").string());
  const std::string other_body = pattern(3u << 20);
  write_file(pkg("diger.zip"), other_body);
  const auto other_id = sent_delivery(make_job("Zeynep_Emre_2024"), pkg("diger.zip").string());
  const std::string held_link = "/indir/dosya?t=" + enc(token(held_id));
  const std::string place = dl::link_place_name("indir", held_id, support::clock::unix_now() + 7 * 86400);

  std::vector<int> holders;
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    auto [fd, head] = slow_reader(port(), held_link);
    ASSERT_GE(fd, 0);
    if (head.status == 200) {
      holders.push_back(fd);
      continue;
    }
    ++refused;
    ::close(fd);
    EXPECT_EQ(head.status, 429);
    EXPECT_EQ(head.header("Retry-After"), std::to_string(dl::kLinkBusyRetrySeconds));
    EXPECT_EQ(head.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(head.body, dl::kLinkBusyText);
  }
  EXPECT_EQ(holders.size(), dl::LinkGate::kPlacesPerLink);
  EXPECT_EQ(refused, 300 - static_cast<int>(dl::LinkGate::kPlacesPerLink));
  EXPECT_EQ(server_->link_gate().in_flight(place), dl::LinkGate::kPlacesPerLink);
  // The refused requests were closed: the holders alone keep slots.
  EXPECT_TRUE(wait_for([&] { return active() == holders.size(); })) << active();

  const auto health = get("/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "Vellano OK");
  const auto other = get("/indir/dosya?t=" + enc(token(other_id)));
  EXPECT_EQ(other.status, 200);
  EXPECT_TRUE(sha256(other.body) == sha256(other_body));

  for (int fd : holders) ::close(fd);
  EXPECT_TRUE(wait_for([&] { return server_->link_gate().in_flight() == 0; })) << server_->link_gate().in_flight();
  const auto again = get(held_link);
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(sha256(again.body) == sha256(big));
}

// A link's place is given back however its answer ends: read whole, the client gone in
// the middle, a stalled client cut by the server, a refusal, a HEAD request.
TEST_F(Connections, ALinksPlaceIsGivenBackHoweverItsAnswerEnds) {
  dl::http::Limits lim;
  lim.sweep_interval = std::chrono::milliseconds(20);
  lim.threads = 2;
  dl::testing::set_server_limits(lim);
  start_server();
  const auto job = make_job();
  const std::string body = pattern(24u << 20);
  write_file(pkg("p.zip"), body);
  const auto id = sent_delivery(job, pkg("p.zip").string());
  const auto missing = sent_delivery(job, pkg("yok.zip").string());
  const std::string target = "/indir/dosya?t=" + enc(token(id));
  auto& gate = server_->link_gate();
  struct Case {
    const char* what;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"read whole on a kept-alive connection",
       [&] {
         int fd = connect_to(port());
         send_raw(fd, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
         EXPECT_TRUE(read_one(fd).body == body);
         ::close(fd);
       }},
      {"the client gone in the middle",
       [&] {
         auto [fd, head] = slow_reader(port(), target);
         EXPECT_EQ(head.status, 200);
         EXPECT_EQ(gate.in_flight(), 1u);
         ::close(fd);
       }},
      {"a stalled client cut by the server",
       [&] {
         auto [fd, head] = slow_reader(port(), target);
         EXPECT_EQ(head.status, 200);
         EXPECT_EQ(gate.in_flight(), 1u);
         // Nothing is read: once the server's send has moved no byte for its stall
         // limit on the test clock, the server cuts the connection itself.
         for (int i = 0; i < 400 && gate.in_flight() != 0; ++i) {
           support::clock::testing::advance(std::chrono::seconds(5));
           std::this_thread::sleep_for(std::chrono::milliseconds(25));
         }
         EXPECT_EQ(gate.in_flight(), 0u);
         ::close(fd);
       }},
      {"a package missing from the disk", [&] { EXPECT_EQ(get("/indir/dosya?t=" + enc(token(missing))).status, 503); }},
      {"a HEAD request",
       [&] {
         EXPECT_EQ(request("HEAD " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").status, 200);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.run();
    EXPECT_TRUE(wait_for([&] { return gate.in_flight() == 0; })) << gate.in_flight();
  }
}

// Below the router: whatever the handler holds for an answer is let go when the answer
// ends, also when its streamed body throws or fails, when the client leaves a body it is
// sent, and when the server stops while a body is still being produced.
TEST(LinkPlaces, TheServerLetsGoOfAnAnswersLeaseOnEveryPath) {
  dl::http::ignore_sigpipe();
  dl::LinkGate gate(64);
  std::atomic<bool> producing{false};
  std::atomic<bool> stop_producing{false};
  dl::http::Limits limits;
  limits.threads = 2;
  dl::http::HttpServer raw(
      [&](const dl::http::Request& req) {
        dl::http::Response r;
        r.lease = gate.try_enter("bir-baglanti");
        if (req.target == "/atar") {
          r.stream = [](dl::http::ChunkSink& sink) -> bool {
            sink.write("yarim", 5);
            throw std::runtime_error("akış bozuldu");
          };
        } else if (req.target == "/basarisiz") {
          r.stream = [](dl::http::ChunkSink& sink) { return sink.write("yarim", 5) && false; };
        } else if (req.target == "/sonsuz") {
          r.stream = [&](dl::http::ChunkSink& sink) {
            producing.store(true);
            const std::string piece(64 * 1024, 'x');
            while (!stop_producing.load())
              if (!sink.write(piece.data(), piece.size())) return false;
            return true;
          };
        } else if (req.target == "/hata") {
          // The handler's own lease goes with its unwinding.
          throw std::runtime_error("yönlendirici hatası");
        } else {
          r.body = std::string(8u << 20, 'b');
        }
        return r;
      },
      [](int status, const dl::http::Request&) {
        dl::http::Response r;
        r.status = status;
        return r;
      },
      [](const dl::http::Request&) { return false; }, limits);
  raw.bind(0);
  std::thread loop([&] { raw.run(); });
  auto released = [&] {
    for (int i = 0; i < 2000 && gate.in_flight() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return gate.in_flight() == 0;
  };
  for (const std::string target : {"/atar", "/basarisiz", "/hata", "/buyuk"}) {
    SCOPED_TRACE(target);
    int fd = connect_to(raw.port());
    ASSERT_GE(fd, 0);
    send_raw(fd, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (target == "/buyuk") {
      // The first bytes only, then the client leaves.
      char c;
      pollfd p{fd, POLLIN, 0};
      ASSERT_GT(::poll(&p, 1, 20000), 0);
      ASSERT_EQ(::recv(fd, &c, 1, 0), 1);
    } else {
      read_all(fd);
    }
    ::close(fd);
    EXPECT_TRUE(released()) << gate.in_flight();
  }
  // The server stops while a streamed body runs, with its client still there.
  int fd = connect_to(raw.port());
  send_raw(fd, "GET /sonsuz HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 2000 && !producing.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(producing.load());
  EXPECT_EQ(gate.in_flight(), 1u);
  raw.stop();
  loop.join();
  stop_producing.store(true);
  ::close(fd);
  EXPECT_EQ(gate.in_flight(), 0u);
}

// The gate itself: a few places per link, each link on its own, a place free again when
// the last copy of its handle goes, even after the gate.
TEST(LinkPlaces, EachLinkHasItsOwnFewPlaces) {
  auto gate = std::make_unique<dl::LinkGate>(3);
  std::vector<std::shared_ptr<void>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(gate->try_enter("indir:teslimat-1:1700000000"));
    ASSERT_TRUE(held.back()) << i;
  }
  EXPECT_FALSE(gate->try_enter("indir:teslimat-1:1700000000"));
  // Another link of the same delivery, and a gallery link, have places of their own.
  auto other = gate->try_enter("indir:teslimat-1:1800000000");
  auto gallery = gate->try_enter("galeri:is-1:1700000000");
  EXPECT_TRUE(other);
  EXPECT_TRUE(gallery);
  EXPECT_EQ(gate->in_flight("indir:teslimat-1:1700000000"), 3u);
  EXPECT_EQ(gate->in_flight(), 5u);
  // A copy of a handle keeps its place.
  auto copy = held[0];
  held[0].reset();
  EXPECT_FALSE(gate->try_enter("indir:teslimat-1:1700000000"));
  copy.reset();
  auto again = gate->try_enter("indir:teslimat-1:1700000000");
  EXPECT_TRUE(again);
  EXPECT_EQ(gate->in_flight("indir:teslimat-1:1700000000"), 3u);
  // Handles that outlive the gate let go safely.
  gate.reset();
  held.clear();
  again.reset();
  other.reset();
  gallery.reset();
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
