// ctest-labels: http mail
#include "support/stop.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <string>
#include <thread>

#include "mail/imap.h"
#include "mail/smtp.h"
#include "support/http.h"
#include "support/thread_pool.h"

namespace vellano::testing {
namespace {

using namespace std::chrono_literals;

// A listener on 127.0.0.1 that never accepts: a client's connection is made by the
// kernel and then hears nothing, so every protocol waits for its first answer.
class SilentListener {
 public:
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reports. If any
  // step fails port_ stays 0, and the test checks for that before using the listener.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) return;
    socklen_t len = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct BlockingCall {
  const char* name;
  // Blocks on the silent server far longer than the test runs unless it is cut off.
  std::function<void(std::uint16_t port)> call;
};

// Every entry sets its time-outs to two minutes, so a call that ends soon after the stop was ended
// by it. The imap and smtp entries change transport settings that outlive the call, which is why
// the test resets them at the end.
const BlockingCall kCalls[] = {
    {"http",
     [](std::uint16_t port) {
       support::http::Request req;
       req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
       req.timeout = 120s;
       req.connect_timeout = 120s;
       support::http::request(req);
     }},
    {"imap",
     [](std::uint16_t port) {
       mail::imap::testing::set_transport({"", 120'000, 120'000, 120});
       mail::imap::Session session({"127.0.0.1", port, "stüdyo", "parola"});
       session.command("NOOP");
     }},
    {"smtp",
     [](std::uint16_t port) {
       mail::smtp::testing::set_transport({"", {}, 120'000, 120'000});
       settings::AppSettings s;
       s.smtp_host = "127.0.0.1";
       s.smtp_port = port;
       s.smtp_user = "stüdyo";
       s.smtp_password = "parola";
       s.smtp_from = "studyo@example.com";
       mail::smtp::send_email(s, "musteri@example.com", "Konu", "Merhaba", mail::smtp::Origin::Automatic);
     }},
};

TEST(StopTest, ANetworkCallOnAStoppedThreadGivesUpInsteadOfWaitingForItsTimeOut) {
  for (const auto& c : kCalls) {
    SCOPED_TRACE(c.name);
    SilentListener server;
    ASSERT_NE(server.port(), 0);
    std::stop_source stop;
    std::string failure;
    // The caller thread writes failure and returned, and the test reads them after join, which
    // orders the accesses without a lock.
    bool returned = false;
    std::latch started(1);
    std::thread caller([&] {
      // Ties the token to this thread for the scope of the object. The calls take no token
      // argument, so this is how the stop reaches them.
      support::stop::ThreadToken token(stop.get_token());
      started.count_down();
      // An exception that left the thread function would end the whole process, so its text is
      // kept for the checks instead.
      try {
        c.call(server.port());
        returned = true;
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    // The latch proves that the token is in place; the sleep then gives the call time to connect
    // and start waiting.
    started.wait();
    std::this_thread::sleep_for(300ms);  // well inside the call
    stop.request_stop();
    // If the stop were ignored, this join would last until the call's own time-out.
    caller.join();
    EXPECT_FALSE(returned);
    // The transfer was cut by the stop, not by a time-out of its own.
    EXPECT_NE(failure.find("abort"), std::string::npos) << failure;
  }
  // Puts the transport settings back for later tests in the same process.
  mail::imap::testing::reset_transport();
  mail::smtp::testing::reset_transport();
}

TEST(StopTest, AThreadWithoutATokenIsNeverStopped) {
  EXPECT_FALSE(support::stop::current().stop_possible());
  std::stop_source stop;
  {
    support::stop::ThreadToken outer(stop.get_token());
    EXPECT_TRUE(support::stop::current().stop_possible());
    {
      std::stop_source inner;
      support::stop::ThreadToken nested(inner.get_token());
      inner.request_stop();
      // The nested token hides the outer one: only inner has been stopped, and current() reports
      // it. After the scope ends current() is unstopped again, as the outer source was not
      // touched.
      EXPECT_TRUE(support::stop::current().stop_requested());
    }
    // The outer token is back.
    EXPECT_FALSE(support::stop::current().stop_requested());
  }
  EXPECT_FALSE(support::stop::current().stop_possible());
}

TEST(StopTest, SleepEndsAtTheStopAndTellsWhy) {
  std::stop_source stop;
  // True means that the full time passed, false below that a stop cut the sleep short.
  EXPECT_TRUE(support::stop::sleep_for(stop.get_token(), 1ms));
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  // With an hour to sleep, the stop after 50 ms is what ends this call. It also works if the stop
  // comes before the sleep has begun.
  EXPECT_FALSE(support::stop::sleep_for(stop.get_token(), std::chrono::hours(1)));
  stopper.join();
}

TEST(StopTest, ALoopThreadStopsOnTheOuterTokenAndIsJoined) {
  std::stop_source program;
  support::LoopThread loop;
  // A loop that was not started counts as finished, and joining it succeeds at once even with a
  // deadline of now.
  EXPECT_TRUE(loop.finished());
  EXPECT_TRUE(loop.join_until(std::chrono::steady_clock::now()));
  std::atomic<bool> saw_own_token{false};
  loop.start(
      [&](std::stop_token token) {
        // Code deeper in the body can ask current() and get the same token that the body received
        // as its argument.
        saw_own_token = support::stop::current() == token;
        while (support::stop::sleep_for(token, 1h)) {
        }
      },
      program.get_token());
  EXPECT_TRUE(loop.joinable());
  // The stop goes to the outer source, not to the loop, so the body wakes only if the outer stop
  // is passed on to its token.
  program.request_stop();
  // The 30 seconds are an upper bound for slow machines; the join returns as soon as the thread
  // ends.
  EXPECT_TRUE(loop.join_until(std::chrono::steady_clock::now() + 30s));
  EXPECT_FALSE(loop.joinable());
  EXPECT_TRUE(loop.finished());
  EXPECT_TRUE(saw_own_token);
}

TEST(StopTest, ALoopThreadThatDoesNotEndByTheDeadlineIsLeftRunning) {
  support::LoopThread loop;
  std::latch release(1);
  // The body ignores its token and waits for the latch, so a stop request alone cannot end it. The
  // latch is declared after loop and destroyed before it, so the thread must be joined before the
  // test leaves this scope.
  loop.start([&](std::stop_token) { release.wait(); });
  loop.request_stop();
  // A missed deadline neither detaches nor loses the thread: it stays joinable, and a later
  // join_until can still collect it.
  EXPECT_FALSE(loop.join_until(std::chrono::steady_clock::now() + 20ms));
  EXPECT_TRUE(loop.joinable());
  EXPECT_FALSE(loop.finished());
  release.count_down();
  EXPECT_TRUE(loop.join_until(std::chrono::steady_clock::now() + 30s));
  EXPECT_FALSE(loop.joinable());
}

TEST(StopTest, APoolStoppedWithADeadlineWaitsForItsRunningJobOnlyThatLong) {
  std::stop_source program;
  // With a single worker, the blocked first job keeps the second one in the queue.
  auto pool = std::make_unique<support::ThreadPool>(1, program.get_token());
  std::latch running(1);
  std::latch release(1);
  std::atomic<bool> job_token{false};
  ASSERT_TRUE(pool->submit([&] {
    job_token = support::stop::current() == program.get_token();
    running.count_down();
    release.wait();
  }));
  // Without this wait the pool could be stopped before the first job had begun, and that job might
  // be dropped instead of running.
  running.wait();
  std::string dropped;
  ASSERT_TRUE(pool->submit([] {}, [&](const std::string& why) { dropped = why; }));
  // The queued job is given up with a reason while the running one keeps the pool from finishing.
  // dropped is checked right after this call, so its callback has to have run by then.
  EXPECT_FALSE(pool->stop_until(std::chrono::steady_clock::now() + 20ms));
  EXPECT_EQ(dropped, "iş havuzu durduruldu");
  release.count_down();
  EXPECT_TRUE(pool->stop_until(std::chrono::steady_clock::now() + 30s));
  EXPECT_TRUE(job_token);
  // The pool is declared before the latches and flags its job refers to, so it is destroyed here
  // while they still exist.
  pool.reset();
}

TEST(StopTest, AThreadGroupStopsItsThreadsByEitherTokenAndJoinsThem) {
  std::stop_source program;
  support::ThreadGroup group;
  std::atomic<int> ended{0};
  auto sleeper = [&](std::stop_token token) {
    while (support::stop::sleep_for(token, 1h)) {
    }
    ++ended;
    ended.notify_all();
  };
  group.start(sleeper, program.get_token());
  group.start(sleeper);
  EXPECT_TRUE(group.any_joinable());
  // The outer token ends only the thread started under it.
  program.request_stop();
  // Blocks while ended is still 0, so the first sleeper has counted itself before the group is
  // joined.
  ended.wait(0);
  // The second sleeper has no outer token and is still in its hour of sleep, so the group cannot
  // be fully joined yet.
  EXPECT_FALSE(group.join_until(std::chrono::steady_clock::now() + 20ms));
  EXPECT_EQ(ended.load(), 1);
  EXPECT_TRUE(group.any_joinable());
  // The group's own stop ends the other, and one started afterwards finds it stopped.
  group.request_stop();
  EXPECT_TRUE(group.stop_requested());
  std::atomic<bool> late_stopped{false};
  // A start after the stop still runs the body, with a token that is already stopped, rather than
  // skipping it.
  group.start([&](std::stop_token token) { late_stopped = token.stop_requested(); });
  EXPECT_TRUE(group.join_until(std::chrono::steady_clock::now() + 30s));
  EXPECT_FALSE(group.any_joinable());
  EXPECT_EQ(ended.load(), 2);
  EXPECT_TRUE(late_stopped);
}

// A body that looks at its token first thing sees a stop made before its start, whether
// the group was stopped or the outer token was: repeated, since a body that began before
// the stop was passed on to it would see it only now and then.
TEST(StopTest, ABodyStartedAfterAStopSeesItAtItsFirstLook) {
  constexpr int kTries = 200;
  support::ThreadGroup group;
  group.request_stop();
  std::stop_source outer;
  outer.request_stop();
  std::atomic<int> missed_group{0};
  std::atomic<int> missed_outer{0};
  for (int i = 0; i < kTries; ++i) {
    // These 200 threads gather in the one group and are joined after the loop, whereas each pass
    // makes a new LoopThread and joins it before the next.
    group.start([&](std::stop_token token) {
      if (!token.stop_requested()) ++missed_group;
    });
    support::LoopThread loop;
    loop.start([&](std::stop_token token) {
      if (!token.stop_requested()) ++missed_outer;
    }, outer.get_token());
    EXPECT_TRUE(loop.join_until(std::chrono::steady_clock::now() + 30s));
  }
  // The counters are read after this join, when no body can still be adding to them.
  EXPECT_TRUE(group.join_until(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(missed_group.load(), 0);
  EXPECT_EQ(missed_outer.load(), 0);
}

TEST(StopTest, AThreadGroupKeepsAThreadThatMissesTheDeadlineAndTakesNewOnesMeanwhile) {
  support::ThreadGroup group;
  std::latch release(1);
  std::atomic<int> runs{0};
  group.start([&](std::stop_token) { ++runs; });
  group.start([&](std::stop_token) { release.wait(); });
  EXPECT_FALSE(group.join_until(std::chrono::steady_clock::now() + 20ms));
  EXPECT_TRUE(group.any_joinable());
  // A piece may start another from its own thread while the owner waits.
  std::latch nested(1);
  // start is called here from one of the group's own threads, so it must not wait for that thread
  // to end.
  group.start([&](std::stop_token) {
    group.start([&](std::stop_token) { nested.count_down(); });
  });
  // Makes sure the inner start has happened before the final join, which then has to cover that
  // thread too.
  nested.wait();
  release.count_down();
  EXPECT_TRUE(group.join_until(std::chrono::steady_clock::now() + 30s));
  EXPECT_FALSE(group.any_joinable());
  // The first body has run exactly once: the failed join and the later one did not start it again.
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace vellano::testing
