/*
 * Keeps download counts in an append-only file until the database takes them. An append flushes
 * its line and then wakes the loop, which reads the file, writes each count in a transaction of
 * its own and only then takes the written ids out of the file. A kill between those two steps
 * leaves a line whose id is already stored, and the next pass recognises it. The file lock is
 * released before any database work or wake-up starts, so a slow database does not hold up an
 * append, and the wake lock covers only the flag and the wait.
 */
#include "delivery/count_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "activity/activity.h"
#include "audit/audit.h"
#include "branding/paths.h"
#include "db/connection.h"
#include "db/time.h"
#include "delivery/records.h"
#include "platform/fs.h"
#include "support/error.h"
#include "support/log.h"
#include "support/stop.h"
#include "support/sys_error.h"
#include "support/unique_fd.h"

namespace vellano::delivery::count_journal {

namespace {

// Serialises every use of the journal file in this process: appends from the serving
// threads and the loop's replacement.
std::mutex g_file_mu;

// The loop's wake-up.
std::mutex g_wake_mu;
// The _any variant is needed for waits that take a stop token, which lets a stop end them without
// a notify.
std::condition_variable_any g_wake_cv;
// Guarded by g_wake_mu. It remembers a wake-up that comes while the loop is replaying, when no one
// is waiting on the condition.
bool g_woken = false;

void wake() {
  {
    std::lock_guard lock(g_wake_mu);
    g_woken = true;
  }
  g_wake_cv.notify_all();
}

[[noreturn]] void fail(const char* what, int err) {
  throw support::Error(std::string(what) + ": " + support::errno_text(err));
}

// Makes a created or removed name in the folder durable, which flushing the file itself need not
// do. This is best effort: a folder that cannot be opened or flushed is passed over silently.
void sync_folder(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Waits for another connection's write lock until a deadline, giving up at once when the
// thread's stop comes: SQLite's own time-out cannot be cut short.
struct BusyWait {
  std::chrono::steady_clock::time_point until;
  std::stop_token stop;
};

// SQLite calls this while a lock is held elsewhere: 0 makes the statement fail with SQLITE_BUSY, 1
// makes it try again. The deadline is a fixed moment, so all statements under one ShortBusyWait
// share the same wait instead of each getting a new one.
int on_busy(void* arg, int) {
  auto* w = static_cast<BusyWait*>(arg);
  if (w->stop.stop_requested() || std::chrono::steady_clock::now() >= w->until) return 0;
  sqlite3_sleep(5);
  return 1;
}

// Puts the short wait on the connection while it lives, then the connection's own
// time-out back.
class ShortBusyWait {
 public:
  // The old time-out is read first, because a connection has one busy handler and installing ours
  // clears it.
  ShortBusyWait(db::Connection& conn, std::chrono::milliseconds wait)
      : conn_(conn),
        previous_(static_cast<int>(
            conn.query_row("PRAGMA busy_timeout", [](const db::Statement& st) { return st.int64(0); }))),
        wait_{std::chrono::steady_clock::now() + wait, support::stop::current()} {
    sqlite3_busy_handler(conn_.raw(), on_busy, &wait_);
  }
  ~ShortBusyWait() { sqlite3_busy_timeout(conn_.raw(), previous_); }
  // SQLite holds the address of wait_, so the object must stay where it was built until the
  // destructor replaces the handler.
  ShortBusyWait(const ShortBusyWait&) = delete;
  ShortBusyWait& operator=(const ShortBusyWait&) = delete;

 private:
  db::Connection& conn_;
  int previous_;
  BusyWait wait_;
};

// A missing field or one of the wrong type throws inside and ends as nullopt, like broken JSON.
// Empty fields are refused too.
std::optional<Count> parse_line(const std::string& line) {
  try {
    const auto j = nlohmann::json::parse(line);
    Count c{j.at("id").get<std::string>(), j.at("delivery_id").get<std::string>(),
            j.at("downloaded_at").get<std::string>()};
    if (c.id.empty() || c.delivery_id.empty() || c.downloaded_at.empty()) return std::nullopt;
    return c;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// dump() escapes line breaks inside values, so the added one is the only one and a count stays on
// one line.
std::string render_line(const Count& c) {
  nlohmann::ordered_json j;
  j["id"] = c.id;
  j["delivery_id"] = c.delivery_id;
  j["downloaded_at"] = c.downloaded_at;
  return j.dump() + "\n";
}

// The journal's lines; caller holds g_file_mu.
std::vector<std::string> read_lines() {
  std::vector<std::string> out;
  const auto text = platform::fs::read_file(journal_path().string());
  if (!text) return out;
  std::size_t pos = 0;
  while (pos < text->size()) {
    std::size_t end = text->find('\n', pos);
    // Text after the last line break is returned as a line too; parse_line decides whether it is
    // whole.
    if (end == std::string::npos) end = text->size();
    if (end > pos) out.push_back(text->substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Temporaries of a replacement cut short: ".{kFileName}.tmp-*".
void remove_cut_replacements() {
  const std::filesystem::path dir = journal_path().parent_path();
  const std::string prefix = std::string(".") + kFileName + ".tmp-";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // Names are gathered first so that the folder does not change while it is being read.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  ::closedir(d);
  for (const auto& name : names) ::unlink((dir / name).c_str());
}

}  // namespace

std::filesystem::path journal_path() { return branding::resolve_app_data_dir() / kFileName; }

// The three locals are released in reverse order: the transaction ends first, then the old
// time-out returns, then the mutex is freed. Times compare as text: with 10:05 stored, a late
// count from 10:00 moves downloaded_at back to 10:00 and still adds one.
bool write_count(db::DbMutex& db, const Count& count, bool journaled, std::chrono::milliseconds wait,
                 std::string* error) {
  try {
    auto guard = db.lock();
    auto& conn = guard.conn();
    ShortBusyWait short_wait(conn, wait);
    db::Transaction tx(conn);
    // Zero rows inserted means the id is already there, so the update must be skipped or the
    // download would count twice.
    if (journaled &&
        conn.execute("INSERT OR IGNORE INTO counted_downloads (id, delivery_id, downloaded_at, counted_at) "
                     "VALUES (?1, ?2, ?3, ?4)",
                     count.id, count.delivery_id, count.downloaded_at, db::now_iso()) == 0) {
      // Counted before a kill took the journal's line away.
      return true;
    }
    // The first download is the earliest one, whenever its count reached the database.
    conn.execute(
        "UPDATE deliveries SET downloaded_at = CASE WHEN downloaded_at IS NULL OR downloaded_at = '' OR "
        "downloaded_at > ?2 THEN ?2 ELSE downloaded_at END, "
        "download_count = COALESCE(download_count, 0) + 1 WHERE id = ?1",
        count.delivery_id, count.downloaded_at);
    try {
      Delivery d = get_delivery(conn, count.delivery_id);
      try {
        db::Transaction sp(conn);
        activity::log_activity(conn, d.wedding_id, d.id, "delivery_downloaded", "Müşteri ZIP dosyasını indirdi");
        sp.commit();
      } catch (const std::exception& e) {
        support::log_line("İndirme etkinlik kaydı yazılamadı: {}", e.what());
      }
      try {
        db::Transaction sp(conn);
        audit::log_audit(conn, "delivery.download", d.wedding_id, d.id, "Müşteri teslimat ZIP dosyasını indirdi",
                         audit::Actor::customer);
        sp.commit();
      } catch (const std::exception& e) {
        support::log_line("İndirme denetim kaydı yazılamadı: {}", e.what());
      }
    } catch (const db::NoRowsError&) {
      // The delivery is gone (a reset, a deleted job): nothing is left to count on.
    } catch (const db::SqliteError& e) {
      // A lock conflict must leave the whole transaction uncommitted, so that false is returned
      // and the count can be tried again. Other read errors cost only the log entries.
      if (e.code() == SQLITE_BUSY || e.code() == SQLITE_LOCKED) throw;
      support::log_line("İndirilen teslimat okunamadı: {}", e.what());
    }
    tx.commit();
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

void append(const Count& count) {
  const std::filesystem::path path = journal_path();
  const std::string line = render_line(count);
  {
    std::lock_guard lock(g_file_mu);
    struct stat st {};
    // Asked before the open, since O_CREAT would make the file exist in either case.
    const bool existed = ::stat(path.c_str(), &st) == 0;
    support::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (fd.get() < 0) fail("İndirme günlüğü açılamadı", errno);
    std::string out;
    // A line a kill cut short ends before this one starts, so this one still reads.
    if (existed && st.st_size > 0) {
      // Starts as a line break so that a failed read adds nothing.
      char last = '\n';
      if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') out += '\n';
    }
    out += line;
    std::size_t off = 0;
    // write may take only part of the buffer or be interrupted by a signal; the loop goes on from
    // the first byte not yet written.
    while (off < out.size()) {
      const ssize_t n = ::write(fd.get(), out.data() + off, out.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("İndirme günlüğüne yazılamadı", n < 0 ? errno : EIO);
      off += static_cast<std::size_t>(n);
    }
    if (::fdatasync(fd.get()) != 0) fail("İndirme günlüğü diske yazılamadı", errno);
    if (!existed) sync_folder(path.parent_path());
  }
  // Comes after the flush and outside the file lock, so the loop finds the line complete and need
  // not wait for the lock.
  wake();
}

std::vector<Count> pending() {
  std::vector<Count> out;
  try {
    std::lock_guard lock(g_file_mu);
    for (const auto& line : read_lines())
      if (auto c = parse_line(line)) out.push_back(std::move(*c));
  } catch (const std::exception& e) {
    support::log_line("İndirme günlüğü okunamadı: {}", e.what());
  }
  return out;
}

void remove(const std::set<std::string>& ids) {
  if (ids.empty()) return;
  std::lock_guard lock(g_file_mu);
  const std::filesystem::path path = journal_path();
  std::string kept;
  // The file is read again under the lock, so counts appended since pending() took its list are
  // kept.
  for (const auto& line : read_lines()) {
    const auto c = parse_line(line);
    // A line that does not read is no count: it goes with the others.
    if (c && !ids.count(c->id)) kept += line + "\n";
  }
  if (kept.empty()) {
    // A journal that is already gone is the wanted result, so ENOENT is no failure.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail("İndirme günlüğü silinemedi", errno);
    sync_folder(path.parent_path());
    return;
  }
  platform::fs::replace_file(path.parent_path().string(), kFileName, kept, 0600);
}

std::size_t replay(db::DbMutex& db, std::chrono::milliseconds wait, std::stop_token stop) {
  const std::vector<Count> counts = pending();
  if (counts.empty()) return 0;
  std::set<std::string> done;
  std::string why;
  for (const auto& c : counts) {
    if (stop.stop_requested()) break;
    // A refusal ends the pass, because each further count could use up the full wait as well. With
    // five counts and a refusal at the third, two are removed and 3 is returned.
    if (!write_count(db, c, true, wait, &why)) break;
    done.insert(c.id);
  }
  if (!done.empty()) {
    support::log_line("Bekleyen {} indirme sayımı veritabanına yazıldı", done.size());
    try {
      remove(done);
    } catch (const std::exception& e) {
      // The written lines stay in the file, but the result still leaves them out; a later pass
      // finds their ids stored and tries the removal again.
      support::log_line("İndirme günlüğü güncellenemedi: {}", e.what());
    }
  }
  return counts.size() - done.size();
}

void run(db::DbMutex& db, std::stop_token stop) {
  remove_cut_replacements();
  bool refused = false;
  while (!stop.stop_requested()) {
    {
      // Cleared before the replay, not after it: an append that lands during the pass sets the
      // flag again and the wait below returns at once. Clearing it later could lose that wake-up
      // and leave the count until the next append.
      std::lock_guard lock(g_wake_mu);
      g_woken = false;
    }
    const std::size_t left = replay(db, kWriteWait, stop);
    if (left > 0 && !refused) support::log_line("{} indirme sayımı bekliyor: veritabanı şu an yazmaya kapalı", left);
    // Keeps the message to one per stretch of refusals instead of one per retry; a pass that
    // leaves nothing arms it again.
    refused = left > 0;
    std::unique_lock lock(g_wake_mu);
    if (left == 0)
      g_wake_cv.wait(lock, stop, [] { return g_woken; });
    else
      g_wake_cv.wait_for(lock, stop, kRetryEvery, [] { return g_woken; });
  }
}

}  // namespace vellano::delivery::count_journal
