// ctest-labels: discovery
#include "watcher/watcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "scanner/library_fixture.h"
#include "scanner/scan.h"
#include "support/channel.h"
#include "support/temp_home.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace vellano::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the watcher on its own thread with short constants and a scan that only counts.
class Watching : public LibraryFixture {
 public:
  void SetUp() override {
    LibraryFixture::SetUp();
    opts.event_wait = 30ms;
    opts.quiet = 300ms;
    opts.pause_after_job = 5ms;
    opts.longest_delay = 1200ms;
    opts.retry_every = 400ms;
    opts.mountinfo_path = (dir / "mountinfo").string();
    // Stands in for the real scan: it notes the time under the job's id and wakes the waiting
    // test, so a rescan here is one more entry in scans and no file is read.
    opts.scan = [this](db::DbMutex&, const std::string& id) {
      std::lock_guard<std::mutex> lock(mu);
      scans[id].push_back(Clock::now());
      cv.notify_all();
    };
    opts.registered = [this](const std::vector<std::string>& paths) {
      std::lock_guard<std::mutex> lock(mu);
      passes.push_back(paths);
      cv.notify_all();
    };
    // exchange clears the flag as it reads it, so setting inject once reports one overflow.
    opts.overflow_injected = [this] { return inject.exchange(false); };
    write_file(opts.mountinfo_path, "");
  }
  // The members declared after thread (mu, cv, scans, passes, inject) are destroyed before the
  // jthread would join by itself, and the callbacks use them, so the thread must have ended by
  // here.
  void TearDown() override { stop(); }

  void start() {
    auto [tx, rx] = support::make_channel<std::string>();
    sender.emplace(tx);
    state.emplace(state::AppState{tx, nullptr, db, nullptr, nullptr});
    thread = std::jthread([this, rx = std::make_shared<state::WatchReceiver>(std::move(rx))](std::stop_token stop) {
      watcher::run_watcher(state->db, *rx, std::move(stop), opts);
    });
    wait_registrations(1);
  }
  // May be called twice, or with no thread started: a joined or empty jthread is not joinable, and
  // the stop request then does nothing.
  void stop() {
    thread.request_stop();
    if (thread.joinable()) thread.join();
  }

  // pred runs with mu held, so it reads scans and passes directly; it must not call scans_of,
  // all_scans or pass_count, which lock the same non-recursive mutex. The result is false when the
  // limit passes with pred still false.
  template <typename Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
  void wait_registrations(std::size_t n) {
    ASSERT_TRUE(wait([&] { return passes.size() >= n; }));
  }
  std::size_t pass_count() {
    std::lock_guard<std::mutex> lock(mu);
    return passes.size();
  }
  // Waits for a registration pass after the first `after` that was given `path`.
  void wait_pass_with(const std::string& path, std::size_t after) {
    ASSERT_TRUE(wait([&] {
      for (std::size_t i = after; i < passes.size(); ++i) {
        if (std::find(passes[i].begin(), passes[i].end(), path) != passes[i].end()) return true;
      }
      return false;
    }));
  }
  std::size_t scans_of(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    return scans[id].size();
  }
  std::size_t all_scans() {
    std::lock_guard<std::mutex> lock(mu);
    std::size_t n = 0;
    for (auto& [id, v] : scans) n += v.size();
    return n;
  }
  // Waits until the job has `n` rescans.
  bool rescanned(const std::string& id, std::size_t n = 1, std::chrono::milliseconds limit = 10s) {
    // n is the total since the start of the test, not the number of further rescans, so a later
    // wait asks for 2 or for a saved count plus one.
    return wait([&] { return scans[id].size() >= n; }, limit);
  }
  // Long enough for a pending rescan to have started.
  void settle() { std::this_thread::sleep_for(opts.quiet * 3); }

  watcher::WatcherOptions opts;
  std::optional<state::AppState> state;
  std::optional<state::WatchSender> sender;
  std::jthread thread;
  // Guards scans and passes, which the watcher thread writes and the test reads; inject is atomic
  // because it is read without this lock.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<Clock::time_point>> scans;
  std::vector<std::vector<std::string>> passes;
  std::atomic<bool> inject{false};
};

TEST_F(Watching, CopiedFilesGiveOneRescanAfterTheQuietPeriod) {
  add_root(mkdir("R"));
  const std::string job = make_job({.folder = mkdir("R/2024_06_12 Ali")});
  start();
  // The quiet period counts from the last write itself, not from the end of the pause
  // after it (a loaded machine can stretch that pause well past its 40 ms).
  Clock::time_point last_write;
  // The last write falls about 280 ms after the first, so a quiet period counted from the first
  // write would end some 20 ms after the last one, well short of the 250 ms checked below.
  for (int i = 0; i < 8; ++i) {
    write_file(tree / "R/2024_06_12 Ali" / ("kart" + std::to_string(i) + ".jpg"), std::string(1000, 'x'));
    last_write = Clock::now();
    std::this_thread::sleep_for(40ms);
  }
  ASSERT_TRUE(rescanned(job));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_GE(scans[job][0] - last_write, opts.quiet - 50ms);
  }
  settle();
  EXPECT_EQ(scans_of(job), 1u);
}

TEST_F(Watching, OnlyTheJobsWhoseFolderHoldsTheChange) {
  add_root(mkdir("A"));
  // This path is a plain string prefix of the next job's, so matching by characters alone would
  // rescan ali for a change in veli's folder.
  const std::string ali = make_job({.folder = mkdir("A/2024 Ali")});
  const std::string veli = make_job({.folder = mkdir("A/2024 Ali Veli")});
  const std::string outer = make_job({.folder = mkdir("A/Dis")});
  const std::string inner = make_job({.folder = mkdir("A/Dis/Ic")});
  start();
  write_file(tree / "A/2024 Ali Veli/a.jpg", "x");
  // Dis holds Ic, so this one file counts for both outer and inner; with veli that makes the 3
  // scans expected at the end.
  write_file(tree / "A/Dis/Ic/b.jpg", "x");
  write_file(tree / "A/root-level.txt", "x");
  ASSERT_TRUE(rescanned(veli));
  ASSERT_TRUE(rescanned(outer));
  ASSERT_TRUE(rescanned(inner));
  settle();
  EXPECT_EQ(scans_of(ali), 0u);
  EXPECT_EQ(all_scans(), 3u);
}

TEST_F(Watching, ReadingEveryFileSchedulesNothing) {
  add_root(mkdir("R"));
  make_job({.folder = mkdir("R/Is")});
  for (int i = 0; i < 5; ++i) write_file(tree / "R/Is" / (std::to_string(i) + ".jpg"), "veri");
  // The files are written before the watcher starts, so listing and reading them is the only
  // activity left for it to see.
  start();
  for (const auto& e : fs::recursive_directory_iterator(tree / "R")) {
    if (e.is_regular_file()) {
      EXPECT_EQ(read_file(e.path()), "veri");
    }
  }
  settle();
  EXPECT_EQ(all_scans(), 0u);
}

TEST_F(Watching, NewDirectoriesAndSentRootsAreWatchedAtOnce) {
  const std::string job = make_job({.folder = mkdir("R/Is")});
  const std::string later = make_job({});
  start();
  fs::create_directories(tree / "R/Is/yeni/alt");
  // Waiting here keeps the two changes apart: within one quiet period the file could be merged
  // into the first rescan, and a second would not come.
  ASSERT_TRUE(rescanned(job, 1));
  write_file(tree / "R/Is/yeni/alt/a.jpg", "x");
  ASSERT_TRUE(rescanned(job, 2));

  // A root that reaches the watcher on the channel, with a folder the watcher never read.
  const std::string s = mkdir("S");
  add_folder(later, mkdir("S/Sonra"));
  const auto seen = pass_count();
  sender->send(s);
  wait_pass_with(s, seen);
  write_file(tree / "S/Sonra/b.jpg", "x");
  ASSERT_TRUE(rescanned(later, 1));
}

TEST_F(Watching, AFolderRemovedAndMadeAgainIsWatchedAfterTheRetry) {
  const std::string job = make_job({.folder = mkdir("Tek")});
  start();
  fs::remove_all(tree / "Tek");
  settle();
  // Taken after settling, so a rescan caused by the removal is already counted and is not mistaken
  // for the one the new file brings.
  const auto before = scans_of(job);
  fs::create_directories(tree / "Tek");
  // The second retry pass after the folder is back began after it was made.
  wait_pass_with((tree / "Tek").string(), pass_count() + 1);
  write_file(tree / "Tek/a.jpg", "x");
  EXPECT_TRUE(rescanned(job, before + 1));
}

TEST_F(Watching, AnOverflowRescansEveryJobWithAFolder) {
  const std::string a = make_job({.folder = mkdir("O/a")});
  const std::string b = make_job({.folder = mkdir("O/b")});
  const std::string none = make_job({});
  start();
  inject = true;
  ASSERT_TRUE(rescanned(a));
  ASSERT_TRUE(rescanned(b));
  settle();
  EXPECT_EQ(scans_of(none), 0u);
}

TEST_F(Watching, ChangesThatNeverGoQuietAreRescannedAtTheCap) {
  const std::string job = make_job({.folder = mkdir("Surekli")});
  start();
  const auto begin = Clock::now();
  std::optional<Clock::time_point> first;
  // Writes come every 100 ms, well inside the 300 ms quiet period, so only the 1200 ms cap can
  // bring a rescan. Forty of them last about 4 s, which leaves the cap ample time to act.
  for (int i = 0; i < 40 && !first; ++i) {
    write_file(tree / "Surekli" / ("f" + std::to_string(i)), "x");
    std::this_thread::sleep_for(100ms);
    std::lock_guard<std::mutex> lock(mu);
    if (!scans[job].empty()) first = scans[job][0];
  }
  ASSERT_TRUE(first) << "never rescanned while changes went on";
  EXPECT_GE(*first - begin, opts.longest_delay - 100ms);
}

// A job folder renamed away while the program runs is unreachable at once, before any
// rescan, and reachable again when it comes back; the job, its folder row and its file
// rows stay all the while.
TEST_F(Watching, AFolderRenamedAwayAndBackIsMarkedWithoutAScan) {
  add_root(mkdir("Arsiv"));
  const std::string folder = mkdir("Arsiv/2024_06_15 Ayse Mehmet");
  const std::string job = make_job({.venue = "Kosk Bahce", .bride = "Ayse", .groom = "Mehmet", .folder = folder});
  for (int i = 0; i < 3; ++i) write_file(fs::path(folder) / ("DSC_00" + std::to_string(i) + ".jpg"), "x");
  // Called directly and not through opts.scan, so it fills file_index but leaves scans empty for
  // the last check.
  scanner::scan_wedding(*db, job);
  const std::int64_t files = count("SELECT COUNT(*) FROM file_index");
  ASSERT_EQ(files, 3);
  opts.quiet = 60s;  // no rescan comes in the way: the mark is the watcher's own
  opts.longest_delay = 60s;
  start();
  auto reachable = [&] { return count("SELECT accessible FROM wedding_folders") == 1; };
  auto poll_until = [&](bool want) {
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until && reachable() != want) std::this_thread::sleep_for(20ms);
    return reachable() == want;
  };
  ASSERT_TRUE(reachable());

  fs::rename(folder, folder + " (tasindi)");
  EXPECT_TRUE(poll_until(false));
  EXPECT_EQ(count("SELECT COUNT(*) FROM weddings"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM wedding_folders"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_index"), files);

  fs::rename(folder + " (tasindi)", folder);
  EXPECT_TRUE(poll_until(true));
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_index"), files);
  EXPECT_EQ(scans_of(job), 0u);
}

TEST(FolderReachability, OnlyTheFlagChanges) {
  const fs::path dir = make_temp_dir("erisim");
  auto db = std::make_shared<db::DbMutex>(db::Database((dir / "v.db").string()));
  fs::create_directories(dir / "Burada");
  std::string here, gone, unmounted;
  {
    auto g = db->lock();
    wedding::CreateWeddingInput in;
    in.date = "2024-06-15";
    in.venue = "Deniz Kizi";
    in.email_primary = "elif@example.com";
    in.phone_primary = "05551234567";
    const std::string job = wedding::repository::create_wedding(g.conn(), in, true).id;
    // The last argument starts each row at the opposite of the flag expected after the refresh
    // (false here, true for the two others), so a pass that wrote nothing would fail all three
    // checks.
    here = wedding::repository::add_folder(g.conn(), job, (dir / "Burada").string(), "A", false).id;
    gone = wedding::repository::add_folder(g.conn(), job, (dir / "Yok").string(), "B", true).id;
    // Present on the disk, but its recorded disk is not in the mount table.
    unmounted = wedding::repository::add_folder(g.conn(), job, (dir / "Burada").string(), "C", true).id;
    g->execute("UPDATE wedding_folders SET mount_point = '/media/yok-boyle-disk' WHERE id = ?1", unmounted);
  }
  const auto returned = watcher::refresh_folder_reachability(*db);
  // Three rows change, but they belong to one job, which is returned once.
  EXPECT_EQ(returned.size(), 1u);
  auto flag = [&](const std::string& id) {
    auto g = db->lock();
    return g->query_row("SELECT accessible FROM wedding_folders WHERE id = ?1", [](db::Statement& s) { return s.int64(0); },
                        id);
  };
  EXPECT_EQ(flag(here), 1);
  EXPECT_EQ(flag(gone), 0);
  EXPECT_EQ(flag(unmounted), 0);
  // Nothing more to change: a second pass writes nothing and returns no job.
  EXPECT_TRUE(watcher::refresh_folder_reachability(*db).empty());
}

TEST_F(Watching, TheStopFlagEndsIt) {
  start();
  const auto t0 = Clock::now();
  stop();
  EXPECT_LT(Clock::now() - t0, 2s);
}

TEST(WatcherMatching, ComponentByComponent) {
  const std::unordered_map<std::string, std::string> folders = {
      {"/A/2024 Ali", "ali"}, {"/A/2024 Ali Veli", "veli"}, {"/A/Dis", "dis"}, {"/A/Dis/Ic", "ic"}};
  auto ids = [&](std::vector<std::string> paths) {
    auto v = watcher::wedding_ids_for_paths(folders, paths);
    // The folders come from an unordered_map, so the ids are sorted to compare in a fixed order.
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(ids({"/A/2024 Ali/x.jpg"}), std::vector<std::string>{"ali"});
  EXPECT_EQ(ids({"/A/2024 Ali Veli/x.jpg"}), std::vector<std::string>{"veli"});
  EXPECT_EQ(ids({"/A/2024 Al"}), std::vector<std::string>{});
  // Both paths lie in Ic and so also in Dis, yet each id appears once.
  EXPECT_EQ(ids({"/A/Dis/Ic/y/z", "/A/Dis/Ic"}), (std::vector<std::string>{"dis", "ic"}));
  EXPECT_EQ(ids({"/A"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace vellano::testing
