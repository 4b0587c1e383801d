/*
 * Runs one loop that turns inotify events, mount changes, paths from the channel and timers into a
 * set of pending job ids, and hands that set to a single worker thread. The watch table and the
 * pending set belong to the loop's thread; the worker gets copies and reports back only through
 * SCAN_RUNNING. Database locks cover the rows being read or written and are released before
 * directories are walked or paths looked up. The free functions at the end tie changed paths to
 * jobs and keep the stored reachability flag in line with the disk.
 */
#include "watcher/watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>
#include <utility>

#include "platform/dir_list.h"
#include "platform/dir_watch.h"
#include "platform/fs.h"
#include "platform/mounts.h"
#include "scanner/paths.h"
#include "scanner/scan.h"
#include "support/utf8.h"
#include "scanner/watched_roots.h"
#include "support/clock.h"
#include "support/fatal.h"
#include "support/log.h"

namespace vellano::watcher {

std::atomic<bool> SCAN_RUNNING{false};

namespace {

namespace dw = platform::dir_watch;
using Clock = std::chrono::steady_clock;

// Gives map keys and looked-up paths one form: "/a/b//" becomes "/a/b", while "/" stays as it is.
std::string strip_trailing_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Which directory each watch stands for. One inode reached by two paths (a job folder
// that is also a sub-folder of a root, a link) has one descriptor and both paths.
class WatchTable {
 public:
  explicit WatchTable(dw::Notifier& n) : n_(n) {}

  bool has(const std::string& path) const { return path_wd_.count(path) != 0; }

  // Registers one directory; false when the kernel refused (ENOSPC noted).
  bool add(const std::string& path, bool follow_link, std::optional<std::string>& limit_hit,
           const std::string& top) {
    int wd = n_.add(path, follow_link);
    if (wd < 0) {
      // Only the first refusal is kept, under the name of the tree's top, so a pass that fails on
      // many directories still yields one path to log.
      if (wd == -ENOSPC && !limit_hit) limit_hit = top;
      return false;
    }
    paths_[wd].insert(path);
    path_wd_[path] = wd;
    if (auto id = platform::dir_list::identity(path)) ident_[wd] = *id;
    return true;
  }

  // A registered path, then every directory below it (no links followed).
  void add_tree(const std::string& path, bool follow_link, std::optional<std::string>& limit_hit,
                const std::string& top) {
    if (!add(path, follow_link, limit_hit, top)) return;
    platform::fs::WalkCallbacks cb;
    cb.enter = [&](const std::string& sub, const std::string&) { return add(sub, false, limit_hit, top); };
    platform::fs::walk(path, cb);
  }

  // Returns a copy, so callers can add or drop paths in the table while they go through the
  // result.
  std::vector<std::string> paths_of(int wd) const {
    auto it = paths_.find(wd);
    if (it == paths_.end()) return {};
    return {it->second.begin(), it->second.end()};
  }

  void forget_wd(int wd) {
    auto it = paths_.find(wd);
    if (it == paths_.end()) return;
    for (const auto& p : it->second) {
      auto pw = path_wd_.find(p);
      // A path may have been registered again under a newer descriptor; that entry must survive
      // the end of the old one.
      if (pw != path_wd_.end() && pw->second == wd) path_wd_.erase(pw);
    }
    paths_.erase(it);
    ident_.erase(wd);
  }

  // Drops the path and every path below it (a directory moved away); a watch left with
  // no path is ended.
  void drop_tree(const std::string& path) {
    // Collected first, because drop_path erases from the map being read here. The watches
    // themselves stay until end_orphans runs.
    std::vector<std::string> gone;
    for (const auto& [p, wd] : path_wd_) {
      if (platform::fs::path_within(p, path)) gone.push_back(p);
    }
    for (const auto& p : gone) drop_path(p);
  }

  // A directory whose watch reports it moved: paths that no longer name its inode go.
  void moved(int wd) {
    auto want = ident_.find(wd);
    for (const auto& p : paths_of(wd)) {
      auto id = platform::dir_list::identity(p);
      // A directory reached by two paths may have moved away from only one of them: the path that
      // still leads to the same inode keeps its watch. A path whose identity was not recorded at
      // registration cannot be checked and is dropped.
      if (!id || want == ident_.end() || !(*id == want->second)) drop_tree(p);
    }
  }

  // Ends the watches that no path stands for any more.
  void end_orphans() {
    // Runs once after a whole batch. When a directory moves inside the watched trees, its old path
    // is dropped and its new path added to the same descriptor, so the set is not empty here and
    // the watch goes on.
    std::vector<int> orphans;
    for (const auto& [wd, ps] : paths_) {
      if (ps.empty()) orphans.push_back(wd);
    }
    for (int wd : orphans) {
      n_.remove(wd);
      paths_.erase(wd);
      ident_.erase(wd);
    }
  }

 private:
  void drop_path(const std::string& p) {
    auto pw = path_wd_.find(p);
    if (pw == path_wd_.end()) return;
    auto it = paths_.find(pw->second);
    if (it != paths_.end()) it->second.erase(p);
    path_wd_.erase(pw);
  }

  dw::Notifier& n_;
  // paths_ and path_wd_ are two views of one relation and must change together; ident_ holds the
  // inode identity seen at registration, for moved().
  std::unordered_map<int, std::set<std::string>> paths_;
  std::unordered_map<std::string, int> path_wd_;
  std::unordered_map<int, platform::dir_list::Identity> ident_;
};

class Watcher {
 public:
  Watcher(db::SharedDb db, state::WatchReceiver& rx, std::stop_token stop, const WatcherOptions& o,
          dw::Notifier& n)
      : db_(std::move(db)), rx_(rx), stop_(std::move(stop)), o_(o), table_(n), notifier_(n) {}

  // The rescan under way is waited for (std::jthread joins).
  ~Watcher() = default;

  void run();

 private:
  bool running() const { return !stop_.stop_requested(); }

  // Registers each path not watched yet that exists now; one log line per pass when the
  // watch limit stops it.
  void register_paths(const std::vector<std::string>& paths, bool rewalk) {
    std::optional<std::string> limit_hit;
    for (const auto& p : paths) {
      if (p.empty()) continue;
      if (table_.has(p)) {
        // Adding a known directory again is harmless, and the walk picks up sub-directories whose
        // creation events were lost.
        if (rewalk) table_.add_tree(p, true, limit_hit, p);
        continue;
      }
      if (!platform::fs::exists(p)) continue;
      table_.add_tree(p, true, limit_hit, p);
    }
    if (limit_hit) support::log_line("Klasör izleme sınırı doldu (fs.inotify.max_user_watches): {} izlenmiyor", *limit_hit);
    if (o_.registered) o_.registered(paths);
  }

  std::vector<std::string> wanted_list() const { return {wanted_.begin(), wanted_.end()}; }

  void make_pending(const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    // Set only when the set goes from empty to filled, so it tells the age of the oldest pending
    // change; later ids do not push the longest delay back.
    if (pending_.empty()) first_pending_ = support::clock::steady_now();
    pending_.insert(ids.begin(), ids.end());
  }

  void overflow() {
    std::vector<std::string> ids;
    std::vector<std::string> paths;
    {
      auto guard = db_->lock();
      try {
        auto st = guard->prepare("SELECT DISTINCT wedding_id FROM wedding_folders");
        while (st.step()) {
          try {
            // An unreadable row costs only its own job; the remaining rows are still read.
            ids.push_back(st.text(0));
          } catch (const std::exception&) {
          }
        }
      } catch (const std::exception& e) {
        support::log_line("Klasör izleme: işler okunamadı: {}", e.what());
      }
      paths = scanner::all_watch_paths(guard.conn());
    }
    make_pending(ids);
    wanted_.insert(paths.begin(), paths.end());
    register_paths(wanted_list(), true);
  }

  // A folder that went away is marked unreachable at once, without waiting for the
  // rescan; one that came back is marked reachable and its job rescanned.
  void refresh_reachability() { make_pending(refresh_folder_reachability(*db_)); }

  void handle_batch(const std::vector<dw::Event>& events);
  void maybe_start_worker();
  void drain_mountinfo(int fd);

  db::SharedDb db_;
  state::WatchReceiver& rx_;
  std::stop_token stop_;
  // Held by reference: the options must outlive the Watcher. The worker is given copies of what it
  // needs.
  const WatcherOptions& o_;
  WatchTable table_;
  dw::Notifier& notifier_;
  // Grows only. A path that does not exist yet, or has gone, stays here so that each retry can
  // register it once it appears.
  std::set<std::string> wanted_;
  std::unordered_set<std::string> pending_;
  Clock::time_point first_pending_{};
  Clock::time_point last_event_{};
  // Declared last, so it is destroyed and joined first. The thread function takes no stop token:
  // the join waits for every job already handed over, not just the current one.
  std::jthread worker_;
};

void Watcher::handle_batch(const std::vector<dw::Event>& events) {
  std::vector<std::string> changed;
  bool overflowed = false;
  for (const auto& ev : events) {
    if (ev.mask & IN_Q_OVERFLOW) {
      overflowed = true;
      continue;
    }
    if (ev.mask & (IN_IGNORED | IN_UNMOUNT)) {
      // The kernel has ended this watch or is about to, so there is nothing to remove. A second
      // event for the same descriptor finds no entry and does nothing.
      table_.forget_wd(ev.wd);
      continue;
    }
    const auto dirs = table_.paths_of(ev.wd);
    for (const auto& d : dirs) {
      // An event without a name concerns the watched directory itself. With two paths for one
      // descriptor, each path gives its own changed entry, so the jobs behind both are found.
      const std::string p = ev.name.empty() ? d : scanner::auto_import::join_path(d, ev.name);
      // The converted text serves only the job lookup; the watch table works with the raw name,
      // which is the one the file system knows.
      changed.push_back(support::valid_utf8(p));
      if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
        // Watched at once, so what is copied into it next is seen.
        std::optional<std::string> limit_hit;
        table_.add_tree(p, false, limit_hit, p);
        if (limit_hit) {
          support::log_line("Klasör izleme sınırı doldu (fs.inotify.max_user_watches): {} izlenmiyor", *limit_hit);
        }
      } else if ((ev.mask & IN_ISDIR) && (ev.mask & IN_MOVED_FROM)) {
        table_.drop_tree(p);
      }
    }
    if (ev.mask & IN_MOVE_SELF) table_.moved(ev.wd);
  }
  table_.end_orphans();
  // Any batch restarts the quiet period, even one that touches no job folder.
  last_event_ = support::clock::steady_now();
  // Not tied to changed paths: a batch holding only ended watches leaves that list empty, yet it
  // may mean that a folder has gone.
  if (!events.empty()) refresh_reachability();
  if (!changed.empty()) {
    std::unordered_map<std::string, std::string> folders;
    {
      auto guard = db_->lock();
      folders = wedding_folder_map(guard.conn());
    }
    make_pending(wedding_ids_for_paths(folders, changed));
  }
  // Left to the end, so the table already reflects the events that did arrive before the trees are
  // walked again.
  if (overflowed) overflow();
}

void Watcher::maybe_start_worker() {
  // While a worker runs, new ids gather in pending_ and wait for the next round, so two rescans
  // never overlap.
  if (pending_.empty() || SCAN_RUNNING.load()) return;
  const auto now = support::clock::steady_now();
  // Waits only while both limits are unmet. With the defaults, a single change is scanned about 5
  // s after the last event; a copy that causes an event every 2 s is scanned about 60 s after its
  // first one.
  if (now - last_event_ < o_.quiet && now - first_pending_ < o_.longest_delay) return;
  std::vector<std::string> ids(pending_.begin(), pending_.end());
  pending_.clear();
  // The flag is already down, so the old thread is at its very end and this join is brief.
  if (worker_.joinable()) worker_.join();
  // Raised before the thread exists; raised inside it, the loop could pass the check above again
  // before the thread got going.
  SCAN_RUNNING.store(true);
  auto scan = o_.scan;
  auto pause = o_.pause_after_job;
  auto db = db_;
  worker_ = std::jthread([db, ids = std::move(ids), scan, pause] {
    for (const auto& id : ids) {
      try {
        if (scan) {
          scan(*db, id);
        } else {
          scanner::scan_wedding(*db, id);
        }
      } catch (const std::exception& e) {
        // One failing job must not stop the ones after it, and an exception leaving the thread
        // function would end the program.
        support::log_line("Klasör izleme: yeniden tarama başarısız ({}): {}", id, e.what());
      }
      std::this_thread::sleep_for(pause);
    }
    SCAN_RUNNING.store(false);
  });
}

void Watcher::drain_mountinfo(int fd) {
  char buf[4096];
  ::lseek(fd, 0, SEEK_SET);
  // The content is thrown away: the loop needs only the signal that the table changed, and
  // refresh_folder_reachability asks for the mount points anew.
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

void Watcher::run() {
  {
    std::vector<std::string> paths;
    {
      auto guard = db_->lock();
      paths = scanner::all_watch_paths(guard.conn());
    }
    wanted_.insert(paths.begin(), paths.end());
    register_paths(paths, false);
    refresh_reachability();
  }
  // A failed open is no error: poll skips a negative descriptor, and the timed retry still finds
  // disks that come and go.
  int mount_fd = ::open(o_.mountinfo_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (mount_fd >= 0) drain_mountinfo(mount_fd);
  last_event_ = support::clock::steady_now();
  auto last_retry = last_event_;

  while (running()) {
    std::vector<std::string> sent;
    while (auto p = rx_.try_recv()) sent.push_back(std::move(*p));
    if (!sent.empty()) {
      wanted_.insert(sent.begin(), sent.end());
      register_paths(sent, false);
      // Goes back to check for a stop request and further paths before sleeping in poll. Paths
      // that do not exist yet are in wanted_ by now and are tried again later.
      continue;
    }

    pollfd fds[2] = {{notifier_.fd(), POLLIN, 0}, {mount_fd, POLLPRI, 0}};
    // A stop request, a new channel path or an expired timer does not wake poll, so this timeout
    // bounds how late each is noticed. An interrupted call falls through to the timers below.
    int n = ::poll(fds, 2, static_cast<int>(o_.event_wait.count()));
    if (n < 0 && errno != EINTR) {
      support::log_line("Watcher error: {}", std::strerror(errno));
      break;
    }
    if (n > 0 && (fds[0].revents & POLLIN)) {
      auto events = notifier_.read_all();
      if (!events.empty()) handle_batch(events);
    }
    bool retry = false;
    if (n > 0 && mount_fd >= 0 && (fds[1].revents & (POLLPRI | POLLERR))) {
      drain_mountinfo(mount_fd);
      retry = true;
    }
    const auto now = support::clock::steady_now();
    if (now - last_retry >= o_.retry_every) retry = true;
    if (retry) {
      // A mount change restarts the retry period too, so the timed pass does not follow right
      // behind it.
      last_retry = now;
      // Registration comes first: a folder that came back is then already watched when its job is
      // queued, and changes made before the rescan are seen.
      register_paths(wanted_list(), false);
      refresh_reachability();
    }
    if (o_.overflow_injected && o_.overflow_injected()) {
      last_event_ = support::clock::steady_now();
      overflow();
    }
    maybe_start_worker();
  }
  if (mount_fd >= 0) ::close(mount_fd);
}

}  // namespace

std::vector<std::string> wedding_ids_for_paths(const std::unordered_map<std::string, std::string>& folders,
                                               const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& raw : paths) {
    std::string p = strip_trailing_slashes(raw);
    // Climbs from the path to its parents: "/a/b/c.jpg" is looked up as itself, then "/a/b", "/a"
    // and "/". Cutting at slashes keeps "/a/bc" from matching a folder "/a/b". The climb goes on
    // after a hit, so nested job folders all count.
    for (;;) {
      if (auto it = folders.find(p); it != folders.end() && seen.insert(it->second).second) out.push_back(it->second);
      if (p.empty() || p == "/") break;
      auto slash = p.rfind('/');
      if (slash == std::string::npos) break;
      // The parent of "/a" is "/", not an empty string.
      p = slash == 0 ? "/" : p.substr(0, slash);
    }
  }
  return out;
}

std::unordered_map<std::string, std::string> wedding_folder_map(db::Connection& conn) {
  std::unordered_map<std::string, std::string> out;
  try {
    auto st = conn.prepare("SELECT wedding_id, path FROM wedding_folders ORDER BY rowid");
    while (st.step()) {
      try {
        // Plain assignment in rowid order is what lets the later row win, also when two rows
        // differ only in a trailing slash.
        out[strip_trailing_slashes(st.text(1))] = st.text(0);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

std::vector<std::string> refresh_folder_reachability(db::DbMutex& db) {
  struct Row {
    std::string id, wedding_id, path;
    bool stored;
    std::optional<std::string> mount_point;
  };
  std::vector<Row> rows;
  try {
    auto guard = db.lock();
    auto st = guard->prepare("SELECT id, wedding_id, path, accessible, mount_point FROM wedding_folders");
    while (st.step()) {
      try {
        Row r{st.text(0), st.text(1), st.text(2), st.int64(3) != 0, std::nullopt};
        if (!st.is_null(4)) r.mount_point = st.text(4);
        rows.push_back(std::move(r));
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception& e) {
    support::log_line("Klasör izleme: klasörler okunamadı: {}", e.what());
    return {};
  }
  if (rows.empty()) return {};

  // The disk is asked without the mutex: a slow disk holds up nobody else.
  const auto mounts = platform::mounts::mount_points();
  auto mounted = [&](const std::string& point) {
    // When the mount table cannot be read, the path check alone decides; otherwise every folder
    // with a recorded disk would be marked unreachable.
    if (!mounts) return true;
    for (const auto& m : *mounts) {
      if (m == point) return true;
    }
    return false;
  };
  std::vector<std::pair<std::string, bool>> changed;
  std::vector<std::string> returned;
  std::unordered_set<std::string> returned_seen;
  for (const auto& r : rows) {
    // Both checks are needed: an unplugged disk can leave its mount directory behind, so the path
    // may still exist while the disk is gone. A row without a recorded mount point is judged by
    // its path alone.
    const bool now = platform::fs::stat_path(r.path).has_value() && (!r.mount_point || mounted(*r.mount_point));
    if (now == r.stored) continue;
    changed.emplace_back(r.id, now);
    // Two folders of one job coming back name the job once. Folders that went away change their
    // flag but ask for no rescan.
    if (now && returned_seen.insert(r.wedding_id).second) returned.push_back(r.wedding_id);
  }
  if (changed.empty()) return {};
  try {
    // The mutex was free during the disk checks, so a row may have been deleted since; its update
    // then matches nothing.
    auto guard = db.lock();
    // The flag alone: the job, the folder row and its file rows stay as they are.
    auto st = guard->prepare("UPDATE wedding_folders SET accessible = ?2 WHERE id = ?1");
    for (const auto& [id, now] : changed) {
      st.bind_all(id, static_cast<std::int64_t>(now ? 1 : 0));
      st.run();
      st.reset();
    }
  } catch (const std::exception& e) {
    support::log_line("Klasör izleme: erişim durumu yazılamadı: {}", e.what());
    // No job is reported after a failed write. A folder whose flag was not stored shows the same
    // difference on the next call and is handled then.
    return {};
  }
  return returned;
}

void run_watcher(db::SharedDb db, state::WatchReceiver& receiver, std::stop_token stop,
                 const WatcherOptions& options) {
  // Declared outside the try block and before the Watcher, which holds a reference to it and so
  // must be destroyed first.
  std::optional<dw::Notifier> notifier;
  try {
    notifier.emplace();
  } catch (const std::exception& e) {
    support::log_line("Watcher error: {}", e.what());
    return;
  }
  Watcher w(std::move(db), receiver, std::move(stop), options, *notifier);
  try {
    w.run();
  } catch (const std::exception& e) {
    support::log_line("Watcher error: {}", e.what());
  }
}

}  // namespace vellano::watcher
