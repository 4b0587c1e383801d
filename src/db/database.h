// The one database connection of the process, and the mutex that serialises every use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "db/connection.h"

namespace vellano::db {

// Opening flags: read-write, create, URI names, no SQLite-internal mutex (the database
// mutex below serialises every use of the connection).
int open_flags();

class Checkpointer;

class Database {
 public:
  // Creates the file with mode 0600 when it is missing, opens it, turns on foreign keys,
  // WAL and a 5,000 ms busy time-out, and brings the schema up to date.
  // Throws "Failed to open SQLite database" over SQLite's error when the file cannot be
  // opened; a failure of the pragmas or of a schema batch is SQLite's own error.
  // replaced: the file was just put in place (a restore); its kept job figures are
  // recounted whatever it says of them.
  // Commits do not copy the write-ahead log back into the file: once the log holds
  // kCheckpointPages pages, a thread of the Database's own does it on a connection of its
  // own, so a long write (a scan) never waits for that copy and its fsync under the
  // database mutex. Where that thread or its connection cannot be had, the committing
  // connection copies the log itself, as SQLite does by default.
  explicit Database(const std::string& path, bool replaced = false);
  Database(Database&&) noexcept;
  Database& operator=(Database&&) = delete;
  ~Database();

  Connection& conn() { return conn_; }
  // The path it was opened with, as given.
  const std::string& path() const { return path_; }

  // Log pages after which a commit hands the log to the checkpointing thread (SQLite's
  // own automatic checkpoint threshold).
  static constexpr int kCheckpointPages = 1000;
  // Log pages past which the committing connection copies the rest of the log itself, so
  // that the log starts again from its beginning instead of growing under a writer that
  // never pauses.
  static constexpr int kWalCapPages = 16 * kCheckpointPages;

 private:
  std::string path_;
  Connection conn_;
  // Declared after the connection: it stops, and closes its own, first.
  std::unique_ptr<Checkpointer> checkpointer_;
};

// What every use of a database answers after reopen_with could not open the file again.
inline constexpr const char* kReopenFailedText = "Veritabanı yeniden açılamadı; uygulamayı yeniden başlatın";

namespace migrations {
// Runs the fixed list of schema statements (tables, indexes and the additive ALTERs).
// Throws the SQLite error of a failed batch; an ALTER fails the run only for a reason
// other than an existing column.
// Last, it puts in place the figures each job row keeps of its file_index rows (file,
// photo and video counts, total bytes) and the triggers that keep them with every write
// of an index row, and recounts them from file_index at the first open after an upgrade
// or of another file at the same path (a restore), or when recount_figures is set.
void run_migrations(Connection& conn, bool recount_figures = false);

// Sets every job's kept figures to the aggregate of its file_index rows. Caller holds the
// mutex.
void recount_job_figures(Connection& conn);

// Takes the figure triggers out of a copy of the database (an exported backup): a backup
// carries data only, and a restore refuses any trigger; the schema steps make them again
// (and recount) when the restored file is opened. Throws the database error.
void drop_job_figure_triggers(Connection& conn);

// Whether a trigger of that name and exact text is one the schema steps make.
bool is_own_trigger(std::string_view name, std::string_view sql);

// Whether the triggers on file_index are exactly the figure triggers the schema steps
// make: only then may a writer switch triggers off and keep the figures itself, as no
// other trigger's work is left undone. Caller holds the mutex. Throws the database error.
bool index_triggers_are_own(Connection& conn);
}  // namespace migrations

// What a set of file_index rows of one job adds to its kept figures.
struct JobFigures {
  std::int64_t files = 0, photos = 0, videos = 0, bytes = 0;
  // Counts one row of that type and size (NULL counts 0 bytes, as the triggers count it).
  void add(std::string_view file_type, std::optional<std::int64_t> size_bytes);
  JobFigures& operator+=(const JobFigures& o) {
    files += o.files;
    photos += o.photos;
    videos += o.videos;
    bytes += o.bytes;
    return *this;
  }
  // What taking those rows away moves the figures by.
  JobFigures operator-() const { return JobFigures{-files, -photos, -videos, -bytes}; }
};

// Adds the figures of rows inserted while the connection's triggers were off
// (TriggerSwitch) to the job's kept figures, as the insert trigger adds each row's (or,
// negated, takes those of rows deleted so away, as the delete trigger does). Caller holds
// the mutex and the rows' transaction. Throws the database error.
void add_job_figures(Connection& conn, std::string_view wedding_id, const JobFigures& figures);

class DbMutex;

// Holds the database mutex; the connection is usable while the guard lives.
class DbGuard {
 public:
  DbGuard(DbGuard&&) noexcept;
  DbGuard& operator=(DbGuard&&) = delete;
  DbGuard(const DbGuard&) = delete;
  ~DbGuard();

  // The connection; throws support::Error(kReopenFailedText) once a reopen has failed.
  Connection& conn();
  Connection* operator->() { return &conn(); }
  Connection& operator*() { return conn(); }
  // Releases the mutex early; the guard is unusable afterwards.
  void unlock();

  // The path of the database file, as it was opened.
  const std::string& path() const;

  // Swaps the file under every holder of the shared database: closes the connection and
  // the kept read-only ones (db/kept_reader.h, which stay off until the end), calls
  // swap(path) while no connection is open, then opens the path again through the
  // Database steps (pragmas and schema). When swap throws, the file it left is reopened
  // and swap's error rethrown. When the open fails, the database stays closed (every
  // later conn() throws kReopenFailedText) and that error is thrown.
  void reopen_with(const std::function<void(const std::string& path)>& swap);

 private:
  friend class DbMutex;
  explicit DbGuard(DbMutex& m);
  DbMutex* m_;
  std::unique_lock<std::mutex> lock_;
};

// The process-wide database mutex around the one Database. Not re-entrant: a thread that
// holds it must not take it again. The owner thread is recorded so that code which must
// not run under the lock (directory walks, network calls) can check.
class DbMutex {
 public:
  explicit DbMutex(Database db) : path_(db.path()), db_(std::move(db)) {}
  DbGuard lock() { return DbGuard(*this); }
  // The path of the database file; fixed for the life of the mutex, read without it.
  const std::string& path() const { return path_; }
  // True when the calling thread holds this mutex.
  bool held_by_current_thread() const { return owner_.load() == std::this_thread::get_id(); }

 private:
  friend class DbGuard;
  std::string path_;
  std::optional<Database> db_;
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

using SharedDb = std::shared_ptr<DbMutex>;

// True when the calling thread holds any database mutex. File-system helpers assert
// this is false in test builds.
bool current_thread_holds_db();

}  // namespace vellano::db
