// ctest-labels: server
// The download look-up on the serving threads' kept read-only connections: reused from
// request to request, never reading a database file a restore has replaced, never in the
// restore's way, and beside the connection slots rather than in them.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "backup/backup.h"
#include "db/kept_reader.h"
#include "server/server_fixture.h"

namespace vellano::testing {
namespace {

namespace dl = vellano::delivery;
namespace fs = std::filesystem;

constexpr std::size_t kPackage = 1u << 20;

// Another file of the same size, different at every offset the tests ask for.
std::string other_pattern(std::size_t n) {
  std::string s = pattern(n);
  for (auto& c : s) c = static_cast<char>(~static_cast<unsigned char>(c));
  return s;
}

// Whether this process holds a lock on the file at `path`, by the kernel's lock table.
bool locked_by_this_process(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const std::string self = std::to_string(::getpid());
  const std::string inode = ":" + std::to_string(st.st_ino);
  // The kernel hands /proc/locks out a page per read and lets go of its list in between:
  // with other tests' processes taking and dropping locks meanwhile, a line can slip past
  // a reading. A lock that is held shows in one of a few readings; one that is gone in none.
  for (int reading = 0; reading < 10; ++reading) {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
      // "1: POSIX  ADVISORY  READ 4242 08:02:131 128 128", a waiter with "->" after the number.
      std::istringstream in(line);
      std::vector<std::string> w;
      for (std::string x; in >> x;) w.push_back(x);
      if (w.size() > 1 && w[1] == "->") w.erase(w.begin() + 1);
      if (w.size() < 6 || w[4] != self) continue;
      if (w[5].size() > inode.size() && w[5].compare(w[5].size() - inode.size(), inode.size(), inode) == 0) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class Lookup : public ServerFixture {
 protected:
  std::filesystem::path db_path() const override { return dir_ / "vellano.db"; }
  void start_with(unsigned threads, std::size_t slots = 256) {
    dl::http::Limits lim;
    lim.threads = threads;
    lim.max_connections = slots;
    lim.sweep_interval = std::chrono::milliseconds(20);
    dl::testing::set_server_limits(lim);
    start_server();
  }
  // Two packages in the job's own folder (a restore keeps such paths of a direct
  // delivery) and a sent delivery of the first.
  void two_packages() {
    job_ = make_job();
    a_path_ = (dir_ / "Ayse_Can_2024" / "a.bin").string();
    b_path_ = (dir_ / "Ayse_Can_2024" / "b.bin").string();
    a_ = pattern(kPackage);
    b_ = other_pattern(kPackage);
    write_file(a_path_, a_);
    write_file(b_path_, b_);
    id_ = sent_delivery(job_, a_path_, "direct");
  }
  void point_at(const std::string& id, const std::string& path) {
    auto g = db().lock();
    g->execute("UPDATE deliveries SET zip_path = ?2 WHERE id = ?1", id, path);
  }
  std::string backup(const std::string& name) {
    const std::string path = (dir_ / name).string();
    backup::export_backup(db(), path);
    return path;
  }
  std::string target(const std::string& id) { return "/indir/dosya?t=" + enc(token(id)); }
  RawResponse ranged(const std::string& id, std::size_t first, std::size_t last) {
    return get(target(id), fmt::format("Range: bytes={}-{}\r\n", first, last));
  }
  std::uint64_t opens() const { return db::testing::kept_reader_opens(); }

  std::string job_, id_, a_path_, b_path_, a_, b_;
};

TEST_F(Lookup, ARangedDownloadRightAfterARestoreServesTheRestoredPackage) {
  start_with(2);
  two_packages();
  // The backup's row names the other package, and a delivery the live file never had.
  point_at(id_, b_path_);
  const std::string only_in_backup = sent_delivery(job_, a_path_, "direct", "sent", "yedekteki.bin");
  const std::string archive = backup("yedek.zip");
  point_at(id_, a_path_);
  {
    auto g = db().lock();
    g->execute("DELETE FROM deliveries WHERE id = ?1", only_in_backup);
  }
  const std::string only_live = sent_delivery(job_, b_path_, "direct");

  // Every serving thread has its connection open on the live file.
  for (int i = 0; i < 4; ++i) {
    auto r = ranged(id_, 1000, 70999);
    ASSERT_EQ(r.status, 206);
    EXPECT_TRUE(r.body == a_.substr(1000, 70000));
  }
  EXPECT_EQ(ranged(only_in_backup, 0, 9).status, 403);
  EXPECT_EQ(ranged(only_live, 0, 9).status, 206);

  backup::restore_backup(db(), archive);

  struct Case {
    std::size_t first, last;
  };
  for (const Case c : {Case{0, 0}, Case{1000, 70999}, Case{kPackage - 4096, kPackage - 1}, Case{12345, 12345 + 65535}}) {
    SCOPED_TRACE(fmt::format("{}-{}", c.first, c.last));
    auto r = ranged(id_, c.first, c.last);
    ASSERT_EQ(r.status, 206);
    EXPECT_EQ(r.header("Content-Range"), fmt::format("bytes {}-{}/{}", c.first, c.last, kPackage));
    EXPECT_TRUE(r.body == b_.substr(c.first, c.last - c.first + 1));
  }
  auto restored_only = ranged(only_in_backup, 100, 199);
  EXPECT_EQ(restored_only.status, 206);
  EXPECT_TRUE(restored_only.body == a_.substr(100, 100));
  EXPECT_NE(restored_only.header("Content-Disposition").find("yedekteki.bin"), std::string::npos);
  // A delivery made after the backup is gone with the replaced file.
  EXPECT_EQ(ranged(only_live, 0, 9).status, 403);
}

TEST_F(Lookup, ARestoreWithTheLookupsConnectionsOpenSucceedsAndKeepsTheRestoredData) {
  start_with(3);
  two_packages();
  point_at(id_, b_path_);
  const std::string to_b = backup("b.zip");
  point_at(id_, a_path_);
  const std::string to_a = backup("a.zip");

  for (int i = 0; i < 6; ++i) ASSERT_EQ(ranged(id_, 0, 99).status, 206);
  ASSERT_GE(db::testing::kept_readers_open(), 1u);

  // A download in flight whose client reads nothing: its answer holds no connection to
  // the database, so the restore does not wait for it.
  write_file(dir_ / "Ayse_Can_2024" / "big.bin", pattern(32u << 20));
  const std::string big = sent_delivery(job_, (dir_ / "Ayse_Can_2024" / "big.bin").string(), "direct");
  const int held = connect_to(port());
  ASSERT_GE(held, 0);
  ASSERT_TRUE(send_raw(held, "GET " + target(big) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    pollfd p{held, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10000), 0);
  }

  // Restored back and forth, each time with the serving threads' connections open.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const bool to_other = round % 2 == 0;
    const auto result = backup::restore_backup(db(), to_other ? to_b : to_a);
    EXPECT_TRUE(result.needs_restart);
    // The swap closed them; the next requests open them on the restored file.
    EXPECT_EQ(db::testing::kept_readers_open(), 0u);
    const std::string& want = to_other ? b_ : a_;
    for (int i = 0; i < 6; ++i) {
      auto r = ranged(id_, 4096, 8191);
      ASSERT_EQ(r.status, 206);
      EXPECT_TRUE(r.body == want.substr(4096, 4096));
    }
    EXPECT_GE(db::testing::kept_readers_open(), 1u);
    // The shared connection still holds its lock on the log's index: no connection left
    // on the replaced file let go of this process's locks on it when it closed.
    EXPECT_TRUE(locked_by_this_process(db_path().string() + "-shm"));
  }
  ::close(held);

  // A write on the shared connection after the restore is read by the kept ones.
  {
    auto g = db().lock();
    g->execute("UPDATE deliveries SET download_filename = 'yeni-ad.bin' WHERE id = ?1", id_);
  }
  EXPECT_NE(ranged(id_, 0, 9).header("Content-Disposition").find("yeni-ad.bin"), std::string::npos);

  // With the server gone, every kept connection closed with its thread: a connection of
  // its own finds the restored row and the later write in the file, and the file whole.
  stop_server();
  EXPECT_EQ(db::testing::kept_readers_open(), 0u);
  db::Connection fresh(db_path().string(), SQLITE_OPEN_READONLY);
  EXPECT_EQ(fresh.query_row("PRAGMA quick_check", [](db::Statement& st) { return st.text(0); }), "ok");
  EXPECT_EQ(fresh.query_row("SELECT zip_path || '|' || download_filename FROM deliveries WHERE id = ?1",
                            [](db::Statement& st) { return st.text(0); }, id_),
            b_path_ + "|yeni-ad.bin");
}

TEST_F(Lookup, RestoresAmongConcurrentDownloadsServeOneFileOrTheOtherNeverAMixture) {
  start_with(4);
  two_packages();
  point_at(id_, b_path_);
  const std::string to_b = backup("b.zip");
  point_at(id_, a_path_);
  const std::string to_a = backup("a.zip");
  const std::string tgt = target(id_);

  std::atomic<bool> stop{false};
  std::atomic<int> from_a{0}, from_b{0}, wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      const std::size_t first = static_cast<std::size_t>(c) * 100000;
      const std::size_t last = first + 32767;
      const std::string req = "GET " + tgt + " HTTP/1.1\r\nHost: x\r\n" +
                              fmt::format("Range: bytes={}-{}\r\n\r\n", first, last);
      int fd = -1;
      while (!stop.load()) {
        if (fd < 0) fd = connect_to(port());
        if (fd < 0 || !send_raw(fd, req)) {
          ++wrong;
          break;
        }
        auto r = read_one(fd);
        if (r.status == 206 && r.body == a_.substr(first, last - first + 1))
          ++from_a;
        else if (r.status == 206 && r.body == b_.substr(first, last - first + 1))
          ++from_b;
        else
          ++wrong;
        // Some on new connections, some kept alive.
        if ((from_a + from_b) % 3 == 0) {
          ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (int round = 0; round < 4; ++round) {
    const int seen = from_a + from_b + wrong;
    ASSERT_TRUE(wait_for([&] { return from_a + from_b + wrong > seen + 8; }));
    EXPECT_NO_THROW(backup::restore_backup(db(), round % 2 == 0 ? to_b : to_a));
  }
  stop.store(true);
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(from_a.load(), 0);
  EXPECT_GT(from_b.load(), 0);
  // The last restore put the first package back.
  auto r = ranged(id_, 0, 99);
  EXPECT_TRUE(r.body == a_.substr(0, 100));
}

TEST_F(Lookup, EachServingThreadOpensItsConnectionOnceAndReusesIt) {
  start_with(2);
  two_packages();
  const std::uint64_t before = opens();
  // Twenty requests on new connections, which go to the two loops in turn ...
  for (int i = 0; i < 20; ++i) {
    auto r = ranged(id_, static_cast<std::size_t>(i) * 1000, static_cast<std::size_t>(i) * 1000 + 999);
    ASSERT_EQ(r.status, 206);
    EXPECT_TRUE(r.body == a_.substr(static_cast<std::size_t>(i) * 1000, 1000));
  }
  // ... and twenty on one kept-alive connection.
  const int fd = connect_to(port());
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(send_raw(fd, "GET " + target(id_) + " HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9\r\n\r\n"));
    auto r = read_one(fd);
    ASSERT_EQ(r.status, 206);
    EXPECT_TRUE(r.body == a_.substr(0, 10));
  }
  ::close(fd);
  const std::uint64_t used = opens() - before;
  EXPECT_GE(used, 1u);
  EXPECT_LE(used, 2u);
  EXPECT_LE(db::testing::kept_readers_open(), 2u);

  // Each answer reads the database as it is now: a row changed in between is seen.
  point_at(id_, b_path_);
  auto r = ranged(id_, 0, 99);
  EXPECT_TRUE(r.body == b_.substr(0, 100));
  // A delivery no longer sent, then one gone, are answered from the same connections.
  {
    auto g = db().lock();
    g->execute("UPDATE deliveries SET status = 'failed' WHERE id = ?1", id_);
  }
  EXPECT_EQ(ranged(id_, 0, 9).status, 503);
  {
    auto g = db().lock();
    g->execute("DELETE FROM deliveries WHERE id = ?1", id_);
  }
  EXPECT_EQ(ranged(id_, 0, 9).status, 403);
  EXPECT_LE(opens() - before, 2u);
}

TEST_F(Lookup, AnotherFileAtThePathOrAnotherPathIsReadAfresh) {
  start_with(1);
  two_packages();
  ASSERT_EQ(ranged(id_, 0, 9).status, 206);
  // A copy of the database whose row names `package`, written at `to`.
  auto copy_naming = [&](const fs::path& to, const std::string& package) {
    {
      auto g = db().lock();
      g->execute("VACUUM INTO ?1", to.string());
    }
    db::Connection c(to.string(), SQLITE_OPEN_READWRITE);
    c.exec("PRAGMA journal_mode = DELETE");
    c.execute("UPDATE deliveries SET zip_path = ?2 WHERE id = ?1", id_, package);
  };
  const fs::path copy = dir_ / "kopya.db";
  copy_naming(copy, b_path_);
  const std::uint64_t before = opens();
  server_->set_lookup_db_path_for_tests(copy.string());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ranged(id_, 0, 99).body == b_.substr(0, 100));
  EXPECT_EQ(opens() - before, 1u);
  // Another file renamed over the copy: the same path, another inode.
  copy_naming(dir_ / "yeni.db", a_path_);
  fs::rename(dir_ / "yeni.db", copy);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ranged(id_, 0, 99).body == a_.substr(0, 100));
  EXPECT_EQ(opens() - before, 2u);
}

TEST_F(Lookup, ConnectionSlotsStillCountWithTheKeptConnections) {
  start_with(2, 2);
  two_packages();
  write_file(dir_ / "Ayse_Can_2024" / "big.bin", pattern(32u << 20));
  const std::string big = sent_delivery(job_, (dir_ / "Ayse_Can_2024" / "big.bin").string(), "direct");
  // Two kept-alive connections, each served ranges, then each a download its client does
  // not read: both slots are taken by answers in flight.
  std::vector<int> held;
  for (int c = 0; c < 2; ++c) {
    const int fd = connect_to(port());
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(send_raw(fd, "GET " + target(id_) + " HTTP/1.1\r\nHost: x\r\nRange: bytes=0-99\r\n\r\n"));
      ASSERT_EQ(read_one(fd).status, 206);
    }
    ASSERT_TRUE(send_raw(fd, "GET " + target(big) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10000), 0);
    held.push_back(fd);
  }
  EXPECT_EQ(active(), 2u);
  EXPECT_EQ(get("/health").status, 503);
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(wait_for([&] { return active() == 0; }));
  auto r = ranged(id_, 0, 99);
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.body == a_.substr(0, 100));
  EXPECT_TRUE(wait_for([&] { return active() == 0; }));
  // The kept connections are the loops' own, not the slots'.
  EXPECT_LE(db::testing::kept_readers_open(), 2u);
}

}  // namespace
}  // namespace vellano::testing
