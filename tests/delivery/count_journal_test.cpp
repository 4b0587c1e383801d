// ctest-labels: delivery server
//
// Downloads counted while the database is busy: a whole download served while another
// process holds the database's write lock is journaled, counted once when the lock goes,
// with the time of the download; counts a kill left in the journal are replayed at the
// next start, each once.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/background.h"
#include "db/time.h"
#include "delivery/count_journal.h"
#include "server/server_fixture.h"

extern char** environ;

namespace vellano::testing {
namespace {

namespace fs = std::filesystem;
namespace journal = delivery::count_journal;

class CountJournal : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    std::error_code ec;
    fs::remove(journal::journal_path(), ec);
  }
  void TearDown() override {
    if (locker_ > 0) {
      ::kill(locker_, SIGKILL);
      reap_locker();
    }
    ServerFixture::TearDown();
  }

  // The sqlite3 program in a process of its own: takes the write lock of the database
  // with BEGIN IMMEDIATE and holds it for `seconds`.
  void hold_write_lock(int seconds) {
    const fs::path script = dir_ / "kilit.sql";
    std::ofstream(script) << "BEGIN IMMEDIATE;\nINSERT INTO settings (key, value) VALUES ('kilit', 'x');\n"
                          << ".shell sleep " << seconds << "\nCOMMIT;\n";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, script.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string db_file = db_path().string();
    char prog[] = "sqlite3";
    std::vector<char*> argv{prog, const_cast<char*>(db_file.c_str()), nullptr};
    const int rc = ::posix_spawnp(&locker_, "sqlite3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0) << "sqlite3 cannot be started (scripts/setup.sh installs it)";
    // Held once a writer of our own is refused at once.
    ASSERT_TRUE(wait_for([&] {
      sqlite3* probe = nullptr;
      sqlite3_open_v2(db_file.c_str(), &probe, SQLITE_OPEN_READWRITE, nullptr);
      const int begin = sqlite3_exec(probe, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      if (begin == SQLITE_OK) sqlite3_exec(probe, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(probe);
      return begin == SQLITE_BUSY;
    })) << "the second process never took the write lock";
  }
  int reap_locker() {
    int status = 0;
    while (::waitpid(locker_, &status, 0) < 0 && errno == EINTR) {
    }
    locker_ = -1;
    return status;
  }

  std::size_t journal_lines() { return journal::pending().size(); }
  std::string downloaded_at(const std::string& id) { return DeliveryFixture::get(id).downloaded_at.value_or(""); }

  pid_t locker_ = -1;
};

TEST_F(CountJournal, DownloadWhileAnotherProcessHoldsTheWriteLockIsCountedOnceWhenItGoes) {
  start_server();
  auto background = std::make_shared<app::Background>();
  background->start_count_journal(state().clone_for_background());
  const auto job = make_job();
  const std::string data = pattern(256 * 1024);
  write_file(pkg("paket.zip"), data);
  const auto id = sent_delivery(job, pkg("paket.zip").string());
  const std::string at_download = db::now_iso();

  hold_write_lock(8);
  const auto r = get("/indir/dosya?t=" + enc(token(id)));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, data) << "the download is served whole while the database is locked";
  // Counted into the journal, flushed, while the lock is held.
  ASSERT_TRUE(wait_for([&] { return journal_lines() == 1; }));
  EXPECT_EQ(download_count(id), 0);
  EXPECT_EQ(downloaded_at(id), "");

  // The count reaches the database later than the download ended.
  support::clock::testing::advance(std::chrono::hours(2));
  const int status = reap_locker();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(wait_for([&] { return download_count(id) == 1 && !fs::exists(journal::journal_path()); }))
      << download_count(id) << " counted, " << journal_lines() << " in the journal";

  // The first download's time is the download's, not the write's; the history and the
  // reminder (which goes only while downloaded_at is empty) see it.
  EXPECT_EQ(downloaded_at(id), at_download);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log WHERE event_type = 'delivery_downloaded' AND delivery_id = '" +
                  id + "'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'delivery.download' AND actor = 'customer'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM deliveries WHERE status = 'sent' AND downloaded_at IS NULL"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM counted_downloads WHERE delivery_id = '" + id + "'"), 1);

  // Once: a later pass finds nothing to do, and a download now is counted at once.
  EXPECT_EQ(journal::replay(db(), journal::kWriteWait), 0u);
  EXPECT_EQ(download_count(id), 1);
  get("/indir/dosya?t=" + enc(token(id)));
  ASSERT_TRUE(wait_for([&] { return download_count(id) == 2; }));
  EXPECT_FALSE(fs::exists(journal::journal_path()));
  EXPECT_EQ(downloaded_at(id), at_download);

  // The loop ends within the exit's deadline.
  EXPECT_TRUE(background->stop_and_join(std::chrono::steady_clock::now() + app::Background::kExitDeadline));
}

// What a kill left: counts journaled and not yet written, one of them written already (the
// kill came between the database's commit and the journal's update), and a line cut short.
// The next start replays each count once.
TEST_F(CountJournal, CountsLeftByAKillAreReplayedAtTheNextStartEachOnce) {
  const auto job = make_job();
  write_file(pkg("a.zip"), pattern(100));
  write_file(pkg("b.zip"), pattern(100));
  const auto a = sent_delivery(job, pkg("a.zip").string());
  const auto b = sent_delivery(job, pkg("b.zip").string());
  const journal::Count first{"sayim-1", a, "2024-06-08T09:15:00+00:00"};
  const journal::Count other{"sayim-2", b, "2024-06-08T10:00:00+00:00"};
  const journal::Count again{"sayim-3", a, "2024-06-09T21:40:00.5+00:00"};
  journal::append(first);
  journal::append(other);
  ASSERT_TRUE(journal::write_count(db(), first, true, journal::kWriteWait));
  // A line whose write a kill cut short, then a count appended after the restart.
  std::ofstream(journal::journal_path(), std::ios::app) << R"({"id":"sayim-4","deliv)";
  journal::append(again);
  ASSERT_EQ(journal_lines(), 3u);
  // A temporary of a replacement the kill cut short.
  write_file(journal::journal_path().parent_path() / (std::string(".") + journal::kFileName + ".tmp-x1y2z3"), "{}");

  app::Background background;
  background.start_count_journal(state().clone_for_background());
  ASSERT_TRUE(wait_for([&] { return !fs::exists(journal::journal_path()); })) << journal_lines() << " left";
  EXPECT_TRUE(background.stop_and_join(std::chrono::steady_clock::now() + app::Background::kExitDeadline));

  EXPECT_EQ(download_count(a), 2);
  EXPECT_EQ(download_count(b), 1);
  EXPECT_EQ(downloaded_at(a), first.downloaded_at) << "the earliest download stays the first";
  EXPECT_EQ(downloaded_at(b), other.downloaded_at);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log WHERE event_type = 'delivery_downloaded'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM counted_downloads"), 3);
  EXPECT_FALSE(fs::exists(journal::journal_path().parent_path() / (std::string(".") + journal::kFileName + ".tmp-x1y2z3")));

  // The same journal replayed once more (a start killed before its update) counts nothing.
  journal::append(first);
  journal::append(other);
  EXPECT_EQ(journal::replay(db(), journal::kWriteWait), 0u);
  EXPECT_EQ(download_count(a), 2);
  EXPECT_EQ(download_count(b), 1);
}

}  // namespace
}  // namespace vellano::testing
