#include "db/database.h"
#include "db/hold_time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "db/file_types.h"
#include "db/kept_reader.h"
#include "platform/fs.h"
#include "support/log.h"
#include "support/sys_error.h"

namespace vellano::db {

namespace {

thread_local int g_db_locks_held = 0;
// When the calling thread took its outermost hold, and the longest hold of any thread.
thread_local std::chrono::steady_clock::time_point g_db_taken_at;
std::atomic<std::int64_t> g_longest_hold_ns{0};

void note_hold(std::chrono::steady_clock::duration held) {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(held).count();
  for (std::int64_t longest = g_longest_hold_ns.load(); ns > longest && !g_longest_hold_ns.compare_exchange_weak(longest, ns);) {
  }
}

#ifdef VELLANO_TEST_BUILD
// Lets the file-system layer's test-build check see this layer's mutex without depending
// on it.
const bool g_lock_probe_installed = [] {
  platform::fs::set_lock_probe(&current_thread_holds_db);
  return true;
}();
#endif

// Creates a missing database file with mode 0600, and narrows an existing one that
// others may read or write to 0600 (it holds customer data), so that SQLite, which gives
// its -wal and -shm files the mode of the main file, never makes anything readable by
// others. Only the file's owner can narrow it; a file that cannot be narrowed is an error.
void precreate_private(const std::string& path) {
  if (path.rfind("file:", 0) == 0 || path == ":memory:" || path.empty()) return;
  if (path.find('\0') != std::string::npos) return;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return;
  if (::chmod(path.c_str(), st.st_mode & 07700) != 0) {
    throw support::Error::wrap("Veritabanı dosyasının izinleri daraltılamadı",
                               std::runtime_error(support::errno_text(errno)));
  }
}

Connection open_connection(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    throw support::Error::wrap("Failed to open SQLite database",
                               support::Error("nul byte found in provided data"));
  }
  try {
    precreate_private(path);
  } catch (const support::Error& e) {
    throw support::Error::wrap("Failed to open SQLite database", e);
  }
  try {
    return Connection(path, open_flags());
  } catch (const SqliteError& e) {
    throw support::Error::wrap("Failed to open SQLite database", e);
  }
}

}  // namespace

int open_flags() { return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX; }

// Copies the write-ahead log back into the database file (a passive checkpoint) on a
// thread of its own whenever a commit of the writer reports a log of kCheckpointPages
// pages or more. The thread and its connection are made at the first such commit; the
// destructor stops the thread (a checkpoint under way is finished) and closes it.
class Checkpointer {
 public:
  explicit Checkpointer(std::string path) : path_(std::move(path)) {}
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  ~Checkpointer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

  // SQLite's write-ahead-log hook, on the writer's thread after each commit.
  static int on_commit(void* self, sqlite3* writer, const char* schema, int pages) {
    if (pages >= Database::kWalCapPages) {
      // The log starts again from its beginning only when a write begins with all of it
      // copied, which a writer that keeps committing while the thread copies never sees:
      // past the cap the writer waits for the thread's copy under way (SQLite does not wait
      // for another connection's), copies what is left itself (little), and its next
      // write starts the log afresh.
      static_cast<Checkpointer*>(self)->writer_copies(writer, schema);
    } else if (pages >= Database::kCheckpointPages) {
      static_cast<Checkpointer*>(self)->due(writer, schema);
    }
    return SQLITE_OK;
  }

 private:
  void writer_copies(sqlite3* writer, const char* schema) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      writer_copying_ = true;
      idle_.wait(lock, [this] { return !thread_copying_; });
    }
    sqlite3_wal_checkpoint_v2(writer, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    std::lock_guard<std::mutex> lock(mu_);
    writer_copying_ = false;
  }

  void due(sqlite3* writer, const char* schema) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!failed_) {
        due_ = true;
        if (!thread_.joinable()) {
          try {
            thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
          } catch (const std::system_error&) {
            failed_ = true;
          }
        }
      }
      if (!failed_) {
        cv_.notify_one();
        return;
      }
    }
    sqlite3_wal_checkpoint_v2(writer, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }

  void run(std::stop_token stop) {
    std::optional<Connection> own;
    // Copies in a row that left part of the log (busy, or a reader still in it): retried
    // for a second at most, then the next commit asks again.
    int behind = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (behind > 0 && behind <= 20) {
          // Tried again shortly even without a new commit, so the log does not wait for one.
          cv_.wait_for(lock, stop, std::chrono::milliseconds(50), [this] { return due_; });
          if (stop.stop_requested()) return;
        } else if (!cv_.wait(lock, stop, [this] { return due_; })) {
          return;
        }
        due_ = false;
        if (writer_copying_) continue;  // the writer copies this time
        thread_copying_ = true;
      }
      // Whatever happens below, the writer may copy again afterwards.
      struct Done {
        Checkpointer* c;
        ~Done() {
          std::lock_guard<std::mutex> lock(c->mu_);
          c->thread_copying_ = false;
          c->idle_.notify_all();
        }
      } done{this};
      if (!own) {
        try {
          own.emplace(path_, open_flags() & ~SQLITE_OPEN_CREATE);
          // A connection finds the log at its first read; until then it has none to copy.
          own->exec("PRAGMA busy_timeout = 1000; SELECT COUNT(*) FROM sqlite_master;");
        } catch (const std::exception& e) {
          // The writer goes back to copying the log itself.
          support::log_line("Veritabanı günlüğü ayrı bir bağlantıyla aktarılamıyor: {}", e.what());
          std::lock_guard<std::mutex> lock(mu_);
          failed_ = true;
          return;
        }
      }
      // Passive: it copies what no reader still needs and waits for nobody; what it
      // leaves is copied at the next call.
      int log = 0, copied = 0;
      const int rc = sqlite3_wal_checkpoint_v2(own->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
      behind = (rc == SQLITE_BUSY || (rc == SQLITE_OK && copied < log)) ? behind + 1 : 0;
    }
  }

  const std::string path_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable idle_;  // thread_copying_ went false
  bool due_ = false;
  bool thread_copying_ = false;
  bool writer_copying_ = false;
  bool failed_ = false;
  std::jthread thread_;
};

Database::Database(const std::string& path, bool replaced) : path_(path), conn_(open_connection(path)) {
  conn_.exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA busy_timeout = 5000;");
  // In WAL mode NORMAL never corrupts the file on a crash or power cut; only the last
  // commits before a power cut can be lost. FULL waits for an fsync at every commit,
  // which was most of a scan's time.
  conn_.exec("PRAGMA synchronous = NORMAL;");
  // Statement journals (every statement of a write that fires the figure triggers has one)
  // and sorts stay in memory rather than in files under /var/tmp, which cost a scan more
  // than its own writes; a large job's index pages stay in the page cache between the
  // steps of a scan.
  conn_.exec("PRAGMA temp_store = MEMORY; PRAGMA cache_size = -65536;");
  migrations::run_migrations(conn_, replaced);
  checkpointer_ = std::make_unique<Checkpointer>(path);
  // Replaces SQLite's automatic checkpoint on this connection.
  sqlite3_wal_hook(conn_.raw(), &Checkpointer::on_commit, checkpointer_.get());
}

Database::Database(Database&&) noexcept = default;

Database::~Database() {
  // The hook must not reach a checkpointer that is gone; the connection closes after it.
  if (conn_.raw() != nullptr) sqlite3_wal_hook(conn_.raw(), nullptr, nullptr);
}

namespace migrations {

namespace {

constexpr const char* kBatch1 = R"sql(
CREATE TABLE IF NOT EXISTS weddings (
  id TEXT PRIMARY KEY,
  date TEXT NOT NULL,
  time TEXT,
  venue TEXT NOT NULL,
  bride_name TEXT,
  groom_name TEXT,
  email_primary TEXT NOT NULL,
  phone_primary TEXT NOT NULL,
  email_secondary TEXT,
  phone_secondary TEXT,
  status TEXT DEFAULT 'pending',
  created_at TEXT,
  updated_at TEXT
);
CREATE TABLE IF NOT EXISTS wedding_folders (
  id TEXT PRIMARY KEY,
  wedding_id TEXT NOT NULL REFERENCES weddings(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  label TEXT,
  last_scan TEXT,
  accessible INTEGER DEFAULT 1
);
CREATE TABLE IF NOT EXISTS file_index (
  id TEXT PRIMARY KEY,
  wedding_id TEXT NOT NULL REFERENCES weddings(id) ON DELETE CASCADE,
  full_path TEXT NOT NULL UNIQUE,
  filename TEXT,
  extension TEXT,
  size_bytes INTEGER,
  file_type TEXT,
  indexed_at TEXT
);
CREATE TABLE IF NOT EXISTS message_sessions (
  id TEXT PRIMARY KEY,
  channel TEXT NOT NULL,
  sender_id TEXT NOT NULL,
  wedding_id TEXT REFERENCES weddings(id),
  state TEXT DEFAULT 'IDLE',
  otp_hash TEXT,
  otp_expires TEXT,
  attempt_count INTEGER DEFAULT 0,
  blocked_until TEXT,
  created_at TEXT,
  updated_at TEXT
);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES message_sessions(id) ON DELETE CASCADE,
  direction TEXT NOT NULL,
  content TEXT,
  created_at TEXT
);
CREATE TABLE IF NOT EXISTS deliveries (
  id TEXT PRIMARY KEY,
  wedding_id TEXT NOT NULL REFERENCES weddings(id),
  session_id TEXT,
  channel TEXT,
  file_count INTEGER,
  zip_size INTEGER,
  zip_path TEXT,
  link_url TEXT,
  status TEXT DEFAULT 'queued',
  error_msg TEXT,
  created_at TEXT,
  completed_at TEXT
);
CREATE TABLE IF NOT EXISTS watched_roots (
  id TEXT PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  added_at TEXT
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_weddings_date ON weddings(date);
CREATE INDEX IF NOT EXISTS idx_weddings_venue ON weddings(venue);
CREATE INDEX IF NOT EXISTS idx_file_index_wedding ON file_index(wedding_id);
CREATE INDEX IF NOT EXISTS idx_message_sessions_sender ON message_sessions(sender_id);
CREATE INDEX IF NOT EXISTS idx_deliveries_wedding ON deliveries(wedding_id);
CREATE TABLE IF NOT EXISTS processed_mail_ids (
  message_id TEXT PRIMARY KEY,
  processed_at TEXT
);
)sql";

constexpr const char* kBatch2 = R"sql(
CREATE TABLE IF NOT EXISTS activity_log (
  id TEXT PRIMARY KEY,
  wedding_id TEXT REFERENCES weddings(id) ON DELETE SET NULL,
  delivery_id TEXT,
  event_type TEXT NOT NULL,
  message TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_activity_log_created ON activity_log(created_at DESC);
CREATE TABLE IF NOT EXISTS audit_log (
  id TEXT PRIMARY KEY,
  actor TEXT NOT NULL DEFAULT 'photographer',
  action TEXT NOT NULL,
  wedding_id TEXT,
  resource_id TEXT,
  details TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_audit_log_created ON audit_log(created_at DESC);
CREATE TABLE IF NOT EXISTS assistant_messages (
  id TEXT PRIMARY KEY,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_assistant_messages_created ON assistant_messages(created_at);
CREATE TABLE IF NOT EXISTS assistant_memory (
  id TEXT PRIMARY KEY,
  question TEXT NOT NULL,
  answer TEXT NOT NULL,
  keywords TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_assistant_memory_created ON assistant_memory(created_at DESC);
CREATE TABLE IF NOT EXISTS assistant_threads (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_assistant_threads_updated ON assistant_threads(updated_at DESC);
)sql";

// An additive step: the column may already exist, which is the normal case on every start
// after the first. Any other failure (a full or read-only disk) is an error, so a start
// never goes on with a half-made schema.
void add_column(Connection& conn, const char* sql) {
  try {
    conn.exec(sql);
  } catch (const SqliteError& e) {
    if (std::strstr(e.what(), "duplicate column name") == nullptr) throw;
  }
}

// add_column that answers whether the column is new.
bool column_added(Connection& conn, const char* sql) {
  try {
    conn.exec(sql);
    return true;
  } catch (const SqliteError& e) {
    if (std::strstr(e.what(), "duplicate column name") == nullptr) throw;
    return false;
  }
}

// Each job row keeps the figures of its index rows, so that the job list and the search
// read job rows only. The triggers below keep them in the same statement (and so in the
// same transaction) as every insert, delete and change of an index row, whichever code
// path makes it: a scan, the removal or restore of one row, a job's deletion, a purge or
// a workspace reset.
constexpr const char* kFigureColumns[] = {
    "ALTER TABLE weddings ADD COLUMN file_count INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE weddings ADD COLUMN photo_count INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE weddings ADD COLUMN video_count INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE weddings ADD COLUMN total_size_bytes INTEGER NOT NULL DEFAULT 0",
};

// "+" or "-" the figures of one index row (NEW or OLD) on its job row.
std::string figure_update(std::string_view sign, std::string_view row) {
  return fmt::format(
      "UPDATE weddings SET file_count = file_count {0} 1, "
      "photo_count = photo_count {0} (CASE WHEN {1}.file_type = '{2}' THEN 1 ELSE 0 END), "
      "video_count = video_count {0} (CASE WHEN {1}.file_type = '{3}' THEN 1 ELSE 0 END), "
      "total_size_bytes = total_size_bytes {0} COALESCE({1}.size_bytes, 0) WHERE id = {1}.wedding_id;",
      sign, row, file_types::kPhoto, file_types::kVideo);
}

struct FigureTrigger {
  std::string name;
  std::string sql;
};

const std::vector<FigureTrigger>& figure_triggers() {
  static const std::vector<FigureTrigger> triggers = {
      {"file_index_figures_insert",
       fmt::format("CREATE TRIGGER file_index_figures_insert AFTER INSERT ON file_index BEGIN {} END",
                   figure_update("+", "NEW"))},
      {"file_index_figures_delete",
       fmt::format("CREATE TRIGGER file_index_figures_delete AFTER DELETE ON file_index BEGIN {} END",
                   figure_update("-", "OLD"))},
      // An unchanged upsert (same job, type and size) moves no figure and costs no write.
      {"file_index_figures_update",
       fmt::format("CREATE TRIGGER file_index_figures_update AFTER UPDATE OF wedding_id, file_type, size_bytes "
                   "ON file_index WHEN OLD.wedding_id IS NOT NEW.wedding_id OR OLD.file_type IS NOT "
                   "NEW.file_type OR OLD.size_bytes IS NOT NEW.size_bytes BEGIN {} {} END",
                   figure_update("-", "OLD"), figure_update("+", "NEW"))},
  };
  return triggers;
}

// The identity of the open database file (device and inode folded into 31 bits, never 0),
// or 0 for a database without a file. A restore puts another file in place of the old
// one (the path stays, the inode changes), and so does a file copied in by hand.
std::int64_t file_stamp(Connection& conn) {
  const char* name = sqlite3_db_filename(conn.raw(), "main");
  if (name == nullptr || *name == '\0') return 0;
  struct stat st {};
  if (::stat(name, &st) != 0) return 0;
  std::uint64_t h = static_cast<std::uint64_t>(st.st_dev) * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(st.st_ino);
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 29;
  return static_cast<std::int64_t>(h % 0x7FFFFFFFULL) + 1;
}

// Brings the kept figures and their triggers into place. The figures are computed afresh
// from file_index when the columns are new (an upgrade), when a trigger is missing or not
// this program's own, and when the file is not the one they were last computed in (a
// restored backup, whose figures are not trusted: an old or crafted backup could carry
// false ones), and whenever the caller asks (a file swapped in under the same inode).
// The file's identity is stored as the user_version only after a recount.
void keep_job_figures(Connection& conn, bool recount) {
  for (const char* sql : kFigureColumns) recount = column_added(conn, sql) || recount;
  for (const FigureTrigger& t : figure_triggers()) {
    auto st = conn.prepare("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1");
    st.bind(1, t.name);
    if (!st.step() || st.opt_text(0) != t.sql) recount = true;
  }
  const std::int64_t stamp = file_stamp(conn);
  if (!recount && stamp != 0) {
    const std::int64_t stored = conn.query_row("PRAGMA user_version", [](const Statement& r) { return r.int64(0); });
    if (stored == stamp) return;
  }
  Transaction tx(conn);
  for (const FigureTrigger& t : figure_triggers()) {
    conn.exec("DROP TRIGGER IF EXISTS " + t.name);
    conn.exec(t.sql);
  }
  recount_job_figures(conn);
  conn.exec(fmt::format("PRAGMA user_version = {}", stamp));
  tx.commit();
}

}  // namespace

void recount_job_figures(Connection& conn) {
  conn.exec(fmt::format(
      "UPDATE weddings SET (file_count, photo_count, video_count, total_size_bytes) = "
      "(SELECT COUNT(*), COALESCE(SUM(CASE WHEN f.file_type = '{}' THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN f.file_type = '{}' THEN 1 ELSE 0 END), 0), COALESCE(SUM(f.size_bytes), 0) "
      "FROM file_index f WHERE f.wedding_id = weddings.id)",
      file_types::kPhoto, file_types::kVideo));
}

}  // namespace migrations

void JobFigures::add(std::string_view file_type, std::optional<std::int64_t> size_bytes) {
  ++files;
  if (file_type == file_types::kPhoto) ++photos;
  if (file_type == file_types::kVideo) ++videos;
  bytes += size_bytes.value_or(0);
}

void add_job_figures(Connection& conn, std::string_view wedding_id, const JobFigures& figures) {
  if (figures.files == 0 && figures.bytes == 0) return;
  auto st = conn.prepare(
      "UPDATE weddings SET file_count = file_count + ?2, photo_count = photo_count + ?3, "
      "video_count = video_count + ?4, total_size_bytes = total_size_bytes + ?5 WHERE id = ?1");
  st.bind_all(wedding_id, figures.files, figures.photos, figures.videos, figures.bytes);
  st.run();
}

namespace migrations {

bool is_own_trigger(std::string_view name, std::string_view sql) {
  for (const auto& t : figure_triggers()) {
    if (t.name == name && t.sql == sql) return true;
  }
  return false;
}

bool index_triggers_are_own(Connection& conn) {
  std::size_t own = 0;
  auto st = conn.prepare(
      "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'file_index' COLLATE NOCASE "
      "UNION ALL SELECT name, sql FROM sqlite_temp_master WHERE type = 'trigger' AND tbl_name = 'file_index' "
      "COLLATE NOCASE");
  while (st.step()) {
    if (st.is_null(0) || st.is_null(1) || !is_own_trigger(st.text(0), st.text(1))) return false;
    ++own;
  }
  return own == figure_triggers().size();
}

void drop_job_figure_triggers(Connection& conn) {
  for (const auto& t : figure_triggers()) conn.exec("DROP TRIGGER IF EXISTS " + t.name);
}

void run_migrations(Connection& conn, bool recount_figures) {
  conn.exec(kBatch1);
  add_column(conn, "ALTER TABLE deliveries ADD COLUMN download_filename TEXT");
  add_column(conn, "ALTER TABLE weddings ADD COLUMN hall TEXT");
  add_column(conn, "ALTER TABLE deliveries ADD COLUMN downloaded_at TEXT");
  add_column(conn, "ALTER TABLE deliveries ADD COLUMN download_count INTEGER DEFAULT 0");
  add_column(conn, "ALTER TABLE deliveries ADD COLUMN link_expires_at TEXT");
  add_column(conn, "ALTER TABLE deliveries ADD COLUMN reminder_sent_at TEXT");
  conn.exec(kBatch2);
  add_column(conn, "ALTER TABLE assistant_messages ADD COLUMN thread_id TEXT");
  add_column(conn, "ALTER TABLE deliveries ADD COLUMN selected_file_ids TEXT");
  add_column(conn, "ALTER TABLE deliveries ADD COLUMN email_sent_at TEXT");
  add_column(conn, "ALTER TABLE deliveries ADD COLUMN email_error TEXT");
  add_column(conn, "ALTER TABLE deliveries ADD COLUMN packaging TEXT DEFAULT 'zip'");
  // The mount point that held a job folder at its last good scan, so that a disk
  // unplugged since (its mount point left as an empty folder) is not read as emptied.
  add_column(conn, "ALTER TABLE wedding_folders ADD COLUMN mount_point TEXT");
  // One-time code events (codes issued, blocks) per job and sender, for the request caps
  // and for blocks that outlive a conversation. Additive, so older backups restore.
  conn.exec(
      "CREATE TABLE IF NOT EXISTS otp_events (id INTEGER PRIMARY KEY, wedding_id TEXT NOT NULL, channel TEXT NOT "
      "NULL, sender_key TEXT NOT NULL, kind TEXT NOT NULL, created_at TEXT NOT NULL);"
      "CREATE INDEX IF NOT EXISTS idx_otp_events_job ON otp_events(wedding_id, sender_key, kind, created_at)");
  // Relay jobs already answered, with the reply they were completed with, so a job that
  // the relay offers again is completed again and never answered twice. Additive.
  conn.exec(
      "CREATE TABLE IF NOT EXISTS relay_jobs (job_id TEXT PRIMARY KEY, reply TEXT, handled_at TEXT NOT NULL)");
  // Downloads counted from the journal of counts the database could not take at once
  // (delivery/count_journal.h), by the count's own id, so that a count replayed again
  // after a kill is not counted twice. Additive.
  conn.exec(
      "CREATE TABLE IF NOT EXISTS counted_downloads (id TEXT PRIMARY KEY, delivery_id TEXT NOT NULL, "
      "downloaded_at TEXT NOT NULL, counted_at TEXT NOT NULL)");
  // Contact file writes begun and not yet ended (scanner/contact_writes.h), with the
  // folder's file as it was before, so that a write a kill cut short is finished from the
  // database at the next start and a file edited by hand since is left alone. Additive.
  conn.exec(
      "CREATE TABLE IF NOT EXISTS contact_writes (wedding_id TEXT PRIMARY KEY, folder_path TEXT NOT NULL, "
      "preset TEXT NOT NULL, before_content BLOB, started_at TEXT NOT NULL)");
  // A job's folders are read by job at every scan and listing; without it each such read
  // walks every folder row of the archive.
  conn.exec("CREATE INDEX IF NOT EXISTS idx_wedding_folders_wedding ON wedding_folders(wedding_id)");
  // The modification time (nanoseconds since the epoch) a scan last read of each indexed
  // file, so that a photo edited in place to the same size is still seen as changed. A row
  // without it (older rows, a restored one) is written again by the next scan.
  add_column(conn, "ALTER TABLE file_index ADD COLUMN mtime_ns INTEGER");
  // A conversation whose code was confirmed while no link could be issued: how the code
  // was confirmed ('chat' or 'web'), so the link that follows goes only where that proof
  // allows, and the bcrypt hash of the confirmed code, so the same code typed again on the
  // page is recognised. Cleared when the link has gone.
  add_column(conn, "ALTER TABLE message_sessions ADD COLUMN link_pending TEXT");
  add_column(conn, "ALTER TABLE message_sessions ADD COLUMN confirmed_code_hash TEXT");
  keep_job_figures(conn, recount_figures);
  // The job values a folder import last wrote (a small JSON object), so that a later
  // import fills only what is still its own and never a value the studio typed. Added
  // after the job figures, so that a new file and one of an earlier release keep the same
  // column order.
  add_column(conn, "ALTER TABLE weddings ADD COLUMN import_values TEXT");
  // The photos and videos of a delivery's package as packaged, for the texts that tell
  // the customer what it holds.
  add_column(conn, "ALTER TABLE deliveries ADD COLUMN photo_count INTEGER");
  add_column(conn, "ALTER TABLE deliveries ADD COLUMN video_count INTEGER");
  // What keeps a conversation's owed link (link_pending) from going, as its latest try
  // found: the cause's code and the studio's text, since when that cause holds, the
  // causes already written to the history (comma-separated: each is told once per
  // conversation), and, for a cause that waiting does not end, the state of the job and
  // the conversation it was found in (no try is made again until that changes). Cleared
  // with link_pending. Additive.
  add_column(conn, "ALTER TABLE message_sessions ADD COLUMN link_wait TEXT");
  add_column(conn, "ALTER TABLE message_sessions ADD COLUMN link_wait_text TEXT");
  add_column(conn, "ALTER TABLE message_sessions ADD COLUMN link_wait_since TEXT");
  add_column(conn, "ALTER TABLE message_sessions ADD COLUMN link_wait_told TEXT");
  add_column(conn, "ALTER TABLE message_sessions ADD COLUMN link_wait_key TEXT");
  // The thread of the conversation's latest customer e-mail, as an answer carries it
  // (In-Reply-To and References; mail/reply_thread.h), so the customer's mail program keeps
  // the answers with the mail they answer. Additive.
  add_column(conn, "ALTER TABLE message_sessions ADD COLUMN reply_in_reply_to TEXT");
  add_column(conn, "ALTER TABLE message_sessions ADD COLUMN reply_references TEXT");
}

}  // namespace migrations

DbGuard::DbGuard(DbMutex& m) : m_(&m), lock_(m.mu_) {
  m_->owner_.store(std::this_thread::get_id());
  if (g_db_locks_held++ == 0) g_db_taken_at = std::chrono::steady_clock::now();
}

DbGuard::DbGuard(DbGuard&& o) noexcept : m_(o.m_), lock_(std::move(o.lock_)) { o.m_ = nullptr; }

DbGuard::~DbGuard() { unlock(); }

void DbGuard::unlock() {
  if (m_ && lock_.owns_lock()) {
    m_->owner_.store(std::thread::id{});
    if (--g_db_locks_held == 0) note_hold(std::chrono::steady_clock::now() - g_db_taken_at);
    lock_.unlock();
  }
  m_ = nullptr;
}

Connection& DbGuard::conn() {
  if (!m_->db_) throw support::Error(kReopenFailedText);
  return m_->db_->conn();
}

const std::string& DbGuard::path() const { return m_->path_; }

void DbGuard::reopen_with(const std::function<void(const std::string& path)>& swap) {
  // The kept read-only connections go too, and none opens until the file in place is open
  // again here: none of them may go on reading the replaced file.
  KeptReaderFence readers;
  m_->db_.reset();
  std::exception_ptr swap_error;
  try {
    swap(m_->path_);
  } catch (...) {
    swap_error = std::current_exception();
  }
  // Whatever the swap left is not trusted for its figures, even at the same inode.
  m_->db_.emplace(m_->path_, true);
  if (swap_error) std::rethrow_exception(swap_error);
}

bool current_thread_holds_db() { return g_db_locks_held > 0; }

std::chrono::nanoseconds longest_db_hold() { return std::chrono::nanoseconds(g_longest_hold_ns.load()); }

void reset_longest_db_hold() { g_longest_hold_ns.store(0); }

}  // namespace vellano::db
