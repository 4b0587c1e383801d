// ctest-labels: storage
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/channel.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/thread_pool.h"
#include "support/uuid.h"

namespace vellano::support {
namespace {

TEST(ErrorChain, OutermostMessageWinsAndFullKeepsTheChain) {
  // Each wrap puts its message in front of the cause's chain, so two wraps around a runtime_error
  // give three entries: the plain standard exception counts as the innermost one.
  Error inner = Error::wrap("Dosya okunamadı", std::runtime_error("No such file or directory"));
  Error outer = Error::wrap("Ayarlar yüklenemedi", inner);
  EXPECT_STREQ(outer.what(), "Ayarlar yüklenemedi");
  EXPECT_EQ(outer.full(), "Ayarlar yüklenemedi: Dosya okunamadı: No such file or directory");
  EXPECT_EQ(outer.chain().size(), 3u);

  try {
    // The lambda's Error comes out of with_context with the context as the new outer message. If
    // nothing were thrown, the FAIL below would end the test.
    with_context("Kayıt başarısız", [] { throw Error("disk dolu"); });
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Kayıt başarısız");
    EXPECT_EQ(e.full(), "Kayıt başarısız: disk dolu");
  }
}

TEST(Uuid, VersionFourFormAndNoRepeats) {
  // The fixed 4 opens the third group as the version digit. The fourth group starts with 8, 9, a
  // or b because its top two bits are the variant, binary 10.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = new_uuid_v4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

TEST(Uuid, VersionSevenAscendsThroughAStoppedAndASteppedBackClock) {
  namespace clk = vellano::support::clock;
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600123));
  clk::testing::set(t0);
  std::vector<std::string> ids;
  // 5,000 in one millisecond run the 12-bit counter over into the next millisecond.
  for (int i = 0; i < 5000; ++i) ids.push_back(new_uuid_v7());
  EXPECT_EQ(ids.front().substr(0, 13), "019b76da-a87b");  // 48 bits of milliseconds first
  // The clock now reads earlier than the ids already issued. New ids must still sort after them,
  // so the generator cannot simply take its time prefix from the clock.
  clk::testing::set(t0 - std::chrono::seconds(5));
  for (int i = 0; i < 10; ++i) ids.push_back(new_uuid_v7());
  // A batch drawn at once carries on the same order, the single ids after it too.
  for (auto& id : vellano::support::new_uuids_v7(3000)) ids.push_back(std::move(id));
  ids.push_back(new_uuid_v7());
  clk::testing::set(t0 + std::chrono::seconds(1));
  ids.push_back(new_uuid_v7());
  for (auto& id : vellano::support::new_uuids_v7(2)) ids.push_back(std::move(id));
  EXPECT_TRUE(vellano::support::new_uuids_v7(0).empty());
  // The reset comes before the checks because a failing ASSERT leaves the test at once, which
  // would leave the set clock in place for later tests.
  clk::testing::reset();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(std::regex_match(ids[i], form)) << ids[i];
    if (i > 0) {
      // Plain string order matches id order: the length and hyphen positions are fixed, and in
      // ASCII the digits sort before a to f. The strict comparison also rules out duplicates.
      ASSERT_LT(ids[i - 1], ids[i]) << i;
    }
  }
}

TEST(Uuid, TextShapeTakesBothVersionsAndRefusesEveryOtherForm) {
  EXPECT_TRUE(is_uuid_text(new_uuid_v4()));
  EXPECT_TRUE(is_uuid_text(new_uuid_v7()));
  // Shape alone decides: the first row passes although its third group starts with 2 and its
  // fourth with 6, which neither form above allows. The row with the two-byte letter is 36 bytes
  // long, so a length check would not refuse it.
  const std::pair<std::string_view, bool> rows[] = {
      {"0123abcd-ef01-2345-6789-abcdef012345", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"0123ABCD-ef01-2345-6789-abcdef012345", false},   // upper case
      {"0123abcd-ef01-2345-6789-abcdef01234", false},    // 35 characters
      {"0123abcd-ef01-2345-6789-abcdef0123456", false},  // 37 characters
      {"0123abcdef-01-2345-6789-abcdef012345", false},   // hyphen moved
      {"0123abcd-ef01-2345-6789_abcdef012345", false},   // other separator
      {"0123abcg-ef01-2345-6789-abcdef012345", false},   // not hexadecimal
      {"0123abcd-ef01-2345-6789-abcdef0123ı", false},    // a two-byte letter at the end
      {"", false},
  };
  for (const auto& [text, ok] : rows) EXPECT_EQ(is_uuid_text(text), ok) << text;
}

TEST(ThreadPoolTest, RunsEveryJobAndSurvivesAThrowingOne) {
  ThreadPool pool(3);
  std::atomic<int> done{0};
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("iş patladı"); }));
  // An int is not a std::exception, so the pool has to catch anything a job throws; an exception
  // leaving a thread's function would terminate the process.
  ASSERT_TRUE(pool.submit([] { throw 7; }));
  // Sized once and never grown, since the jobs keep references to the elements.
  std::vector<std::promise<void>> finished(50);
  for (auto& p : finished) {
    ASSERT_TRUE(pool.submit([&done, &p] {
      // Counting before fulfilling the promise means that once all 50 futures are ready, the count
      // below is complete.
      ++done;
      p.set_value();
    }));
  }
  for (auto& p : finished) p.get_future().wait();
  EXPECT_EQ(done.load(), 50);
}

TEST(ThreadPoolTest, StopReportsQueuedJobsRefusesNewOnesAndIsHarmlessTwice) {
  ThreadPool pool(1);
  std::promise<void> started, release;
  auto release_f = release.get_future().share();
  std::atomic<bool> first_ended{false};
  ASSERT_TRUE(pool.submit([&] {
    started.set_value();
    release_f.wait();
    first_ended = true;
  }));
  // The single worker must be inside the first job before stop is called, otherwise that job could
  // still be in the queue and be dropped too.
  started.get_future().wait();

  std::atomic<bool> queued_ran{false};
  std::promise<std::string> dropped;
  ASSERT_TRUE(pool.submit([&] { queued_ran = true; }, [&](const std::string& why) { dropped.set_value(why); }));

  // Stopping waits for the running job, which waits for release. Called on this thread, it would
  // never let the test reach release.set_value().
  std::thread stopper([&] { pool.stop(); });
  // The queued job is reported while the running one is still inside its work.
  EXPECT_EQ(dropped.get_future().get(), "iş havuzu durduruldu");
  release.set_value();
  stopper.join();
  EXPECT_TRUE(first_ended);
  EXPECT_FALSE(queued_ran);
  EXPECT_TRUE(pool.stopped());

  // A refused job is reported by the return value alone; the drop callback is for jobs that had
  // been accepted.
  bool refused_called = false;
  EXPECT_FALSE(pool.submit([] {}, [&](const std::string&) { refused_called = true; }));
  EXPECT_FALSE(refused_called);
  pool.stop();
}

TEST(ThreadPoolTest, DrainRunsEveryQueuedJobInOrderThenRefusesNewOnes) {
  ThreadPool pool(1);
  std::promise<void> release;
  std::shared_future<void> release_f = release.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(pool.submit([&] {
    started.set_value();
    release_f.wait();
  }));
  started.get_future().wait();
  // Needs no lock: one worker runs the jobs one after another, and the vector is read after drain
  // has returned.
  std::vector<int> ran;
  bool dropped = false;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.submit([&ran, i] { ran.push_back(i); }, [&](const std::string&) { dropped = true; }));
  }
  std::thread drainer([&] { pool.drain(); });
  release.set_value();
  drainer.join();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(dropped);
  EXPECT_TRUE(pool.stopped());
  EXPECT_FALSE(pool.submit([] {}));
  pool.drain();
  pool.stop();
}

TEST(ChannelTest, ManySendersKeepTheirOwnOrderAndQueueBeforeTheReceiverWaits) {
  auto [tx, rx] = make_channel<int>();
  // Sent before anyone waits: stays queued.
  ASSERT_TRUE(tx.send(-1));
  constexpr int kSenders = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    // Each thread owns a copy of the sender, gone when the thread's function is destroyed. With
    // the original moved away below, the channel can disconnect once the threads are done.
    threads.emplace_back([s, sender = tx] {
      for (int i = 0; i < kEach; ++i) sender.send(s * kEach + i);
    });
  }
  { auto gone = std::move(tx); }

  int out = 0;
  ASSERT_EQ(rx.recv_for(std::chrono::seconds(30), out), RecvStatus::Item);
  EXPECT_EQ(out, -1);
  std::vector<int> last(kSenders, -1);
  int received = 0;
  for (;;) {
    RecvStatus st = rx.recv_for(std::chrono::seconds(30), out);
    if (st == RecvStatus::Disconnected) break;
    ASSERT_EQ(st, RecvStatus::Item);
    // The value encodes its sender: 1007 is sender 2, item 7, as 1007 / 500 = 2 and 1007 % 500 =
    // 7.
    int s = out / kEach;
    EXPECT_GT(out % kEach, last[s]);
    last[s] = out % kEach;
    ++received;
  }
  for (auto& t : threads) t.join();
  // Strictly rising items allow at most 500 per sender, so a total of 2000 shows that none was
  // lost or repeated.
  EXPECT_EQ(received, kSenders * kEach);
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(ChannelTest, SendingAfterTheReceiverIsGoneReportsFalse) {
  auto [tx, rx] = make_channel<std::string>();
  Sender<std::string> copy = tx;
  // Succeeds without anyone receiving: it is enough that the receiver still exists.
  ASSERT_TRUE(copy.send("a"));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send("b"));
  EXPECT_FALSE(copy.send("c"));
}

}  // namespace
}  // namespace vellano::support
