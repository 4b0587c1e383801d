#include "scanner/scan.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <sqlite3.h>

#include "db/file_types.h"
#include "db/time.h"
#include "platform/fs.h"
#include "platform/mounts.h"
#include "scanner/file_index.h"
#include "scanner/indexed_files.h"
#include "scanner/job_folders.h"
#include "scanner/paths.h"
#include "support/utf8.h"
#include "support/log.h"
#include "support/uuid.h"
#include "wedding/repository.h"

namespace vellano::scanner {

#ifdef VELLANO_TEST_BUILD
namespace testing {
namespace {
std::atomic<bool> g_rows_after_walks{false};
}  // namespace
void set_rows_read_after_walks(bool on) { g_rows_after_walks.store(on); }
}  // namespace testing
#endif

namespace {

using db::models::ScanResult;
using db::models::WeddingFolder;

bool rows_read_after_walks() {
#ifdef VELLANO_TEST_BUILD
  return testing::g_rows_after_walks.load();
#else
  return false;
#endif
}

// What the index holds of one of the job's files, to tell whether a rescan must write it.
// Its texts live in the arena of the IndexedFiles that holds it.
struct IndexedFile {
  std::pmr::string id;
  std::int64_t size = 0;
  std::optional<std::int64_t> mtime_ns;  // none: not read by the scan that wrote the row
  std::pmr::string file_type;
  std::optional<std::pmr::string> indexed_at;
  // The stored name and extension are not the ones the path gives (a row written by hand
  // or by an older rule): the row is written again.
  bool names_differ = false;
  bool seen = false;  // met by this scan's walk
};

// Looks a walk's std::string paths up among the arena's keys without copying them.
struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct PathEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

// A walk that meets a job's files before its rows are read keeps up to this many of them
// to compare afterwards; beyond that its threads wait for the rows.
constexpr std::size_t kUnmatchedLimit = 100000;

// The job's rows by full path. A scan of a large job reads a hundred thousand of them:
// their texts, the map's nodes and buckets, and the map itself come from one arena, freed
// at once when the scan ends. The map is never destroyed: its destructor would only visit
// each node to hand its memory back to the arena, which frees nothing until it is
// released (a tenth of an unchanged rescan's time for a large job).
//
// The rows are read while the job's folders are walked: the walk threads look rows up
// only once set_ready() has published them, and before that keep what they meet to be
// compared after the walk (match_now()).
class IndexedFiles {
 public:
  using Map = std::pmr::unordered_map<std::pmr::string, IndexedFile, PathHash, PathEqual>;
  IndexedFiles() : map_(new (arena_.allocate(sizeof(Map), alignof(Map))) Map(&arena_)) {}
  IndexedFiles(const IndexedFiles&) = delete;
  IndexedFiles& operator=(const IndexedFiles&) = delete;

  Map& rows() { return *map_; }
  const Map& rows() const { return *map_; }
  std::pmr::memory_resource* arena() { return &arena_; }

  // Called once every row is in; the map is not changed afterwards.
  void set_ready() {
    ready_.store(true, std::memory_order_release);
    ready_.notify_all();
  }
  bool ready() const { return ready_.load(std::memory_order_acquire); }
  // For a walk thread that met a file: true when the rows may be looked up now (they are
  // in, or the thread waited for them because enough files already wait), false when the
  // file is to be kept and compared after the walk.
  bool match_now() {
    if (ready()) return true;
    if (unmatched_.fetch_add(1, std::memory_order_relaxed) < kUnmatchedLimit || rows_read_after_walks()) {
      return false;
    }
    ready_.wait(false, std::memory_order_acquire);
    return true;
  }

 private:
  std::pmr::monotonic_buffer_resource arena_;
  Map* map_;
  std::atomic<bool> ready_{false};
  std::atomic<std::size_t> unmatched_{0};
};

// The modification time as the index stores it: nanoseconds since the epoch.
std::int64_t mtime_ns_of(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + static_cast<std::int64_t>(t.tv_nsec);
}

// Whether the stored row still describes the file as the walk met it: the same size,
// modification time and type (a photo edited in place keeps its size but not its time).
bool row_current(const IndexedFile& row, std::uint64_t size, std::int64_t mtime_ns, std::string_view file_type) {
  return !row.names_differ && row.size == static_cast<std::int64_t>(size) && row.mtime_ns == mtime_ns &&
         row.file_type == file_type;
}

// A file the scan must write: new to the index or changed since its row was written.
struct PendingFile {
  const IndexedFile* row = nullptr;  // its row, if any
  std::string full_path;
  std::string filename;
  std::string extension;
  std::string_view file_type;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  // Met before the job's rows were read: not yet compared with them (match_walk).
  bool unmatched = false;
};

// The files of one walk that the index already holds as they are, counted only.
struct Counted {
  std::uint64_t files = 0, photos = 0, videos = 0, bytes = 0;
};

struct FolderWalk {
  std::vector<PendingFile> files;  // to write
  Counted current;                 // met and already indexed as they are
  std::size_t unreadable = 0;
  bool root_read = true;
};

// The canonical walk root of each folder row at its last good scan, so that a folder
// whose path no longer resolves (a link into an unplugged disk) still protects the rows
// written under its canonical path. Process-wide; a restart forgets it, and then the
// folder-exists rule of the clean-up still keeps those rows.
std::mutex g_last_good_mu;
std::unordered_map<std::string, std::string> g_last_good_root;

void remember_root(const std::string& folder_id, const std::string& root) {
  std::lock_guard<std::mutex> lock(g_last_good_mu);
  g_last_good_root[folder_id] = root;
}

std::optional<std::string> last_good_root(const std::string& folder_id) {
  std::lock_guard<std::mutex> lock(g_last_good_mu);
  auto it = g_last_good_root.find(folder_id);
  if (it == g_last_good_root.end()) return std::nullopt;
  return it->second;
}

constexpr const auto& kStatementRows = kUpsertStatementRows;
constexpr const auto& kInsertRows = kInsertStatementRows;

// The statements of one scan, prepared once and reused across folders and batches. They
// live while the mutex is released between groups, but are only used, and finalised,
// under it.
class ScanStatements {
 public:
  explicit ScanStatements(db::DbMutex& db) : db_(db) {}
  ScanStatements(const ScanStatements&) = delete;
  ScanStatements& operator=(const ScanStatements&) = delete;
  ~ScanStatements() {
    auto guard = db_.lock();
    for (auto& st : upsert_rows_) st.reset();
    for (auto& st : insert_rows_) st.reset();
    row_inserted_.reset();
    inaccessible_.reset();
    accessible_.reset();
    mount_point_.reset();
  }

  // Caller holds the mutex.
  // The upsert of kStatementRows[k] rows.
  db::Statement& upsert_rows(db::Connection& conn, std::size_t k) {
    static const std::vector<std::string> texts = texts_of(kStatementRows, file_index_upsert_rows);
    return get(conn, upsert_rows_[k], texts[k].c_str());
  }
  // The insert of kInsertRows[k] rows new to the index.
  db::Statement& insert_rows(db::Connection& conn, std::size_t k) {
    static const std::vector<std::string> texts = texts_of(kInsertRows, file_index_insert_new_rows);
    return get(conn, insert_rows_[k], texts[k].c_str());
  }
  db::Statement& row_inserted(db::Connection& conn) {
    return get(conn, row_inserted_, "SELECT 1 FROM file_index WHERE id = ?1 AND full_path = ?2");
  }
  db::Statement& inaccessible(db::Connection& conn) {
    return get(conn, inaccessible_, "UPDATE wedding_folders SET accessible = 0 WHERE id = ?1");
  }
  db::Statement& accessible(db::Connection& conn) {
    return get(conn, accessible_, "UPDATE wedding_folders SET accessible = 1, last_scan = ?2 WHERE id = ?1");
  }
  db::Statement& mount_point(db::Connection& conn) {
    return get(conn, mount_point_, "UPDATE wedding_folders SET mount_point = ?2 WHERE id = ?1");
  }

 private:
  // The statement text for each row count.
  template <std::size_t N>
  static std::vector<std::string> texts_of(const std::size_t (&counts)[N], std::string (*build)(std::size_t)) {
    std::vector<std::string> out;
    for (std::size_t rows : counts) out.push_back(build(rows));
    return out;
  }
  static db::Statement& get(db::Connection& conn, std::optional<db::Statement>& slot, const char* sql) {
    if (!slot) slot.emplace(conn.prepare(sql));
    slot->reset();
    return *slot;
  }

  db::DbMutex& db_;
  std::optional<db::Statement> upsert_rows_[std::size(kStatementRows)];
  std::optional<db::Statement> insert_rows_[std::size(kInsertRows)];
  std::optional<db::Statement> row_inserted_, inaccessible_, accessible_, mount_point_;
};

// A job folder's sub-folders, and the folders of jobs scanned together, are walked on up
// to this many threads, the caller's among them: the listing and stat calls wait on the
// kernel and the disk, not on one another.
constexpr std::size_t kWalkThreads = 4;

// The threads that help a scan walk: made once and kept for the process, so that a pass
// over thousands of small jobs does not start and end threads for each part of them. A
// helper takes a walk from the queue and runs its loop; the walk's caller runs the same
// loop (at once, or after work of its own: WalkSet), then takes back the queue entries no
// helper has taken, so it only ever waits for helpers already running its loop, and runs
// other offered walks meanwhile. A walk may start walks of its own (a job's sub-folders
// inside a part of jobs): it runs them itself when every helper is busy.
class WalkHelpers {
 public:
  struct Walk {
    std::function<void()> loop;
    std::size_t running = 0;  // helpers inside loop; guarded by the helpers' mutex
  };

  static WalkHelpers& shared() {
    // Never destroyed: its threads wait for work until the process ends.
    static WalkHelpers* helpers = new WalkHelpers(kWalkThreads - 1);
    return *helpers;
  }

  // Offers walk.loop to up to `helpers` helpers and returns at once; join() must follow.
  void start(Walk& walk, std::size_t helpers) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (std::size_t i = 0; i < std::min(helpers, threads_); ++i) queue_.push_back(&walk);
    }
    work_cv_.notify_all();
    done_cv_.notify_all();  // a caller waiting in join() may take it too
  }

  // Takes back the offers no helper has taken and returns once every helper that took
  // one has left walk.loop. While it waits, the caller runs the walks the helpers offer
  // (a large job's sub-folders) rather than idle: such a loop never waits for the walk
  // that is being joined, so this cannot deadlock.
  void join(Walk& walk) {
    std::unique_lock<std::mutex> lock(mu_);
    queue_.erase(std::remove(queue_.begin(), queue_.end(), &walk), queue_.end());
    while (walk.running > 0) {
      if (queue_.empty()) {
        done_cv_.wait(lock);
        continue;
      }
      run_one(lock);
    }
  }

 private:
  explicit WalkHelpers(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) {
      try {
        std::thread([this] { serve(); }).detach();
        ++threads_;
      } catch (const std::system_error&) {
        break;  // no thread to be had: callers walk alone
      }
    }
  }

  void serve() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      work_cv_.wait(lock, [&] { return !queue_.empty(); });
      run_one(lock);
    }
  }

  // Runs the first walk of the queue; lock is held on entry and on return.
  void run_one(std::unique_lock<std::mutex>& lock) {
    Walk* walk = queue_.front();
    queue_.pop_front();
    ++walk->running;
    lock.unlock();
    walk->loop();  // catches its own errors
    lock.lock();
    --walk->running;
    done_cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_;
  std::deque<Walk*> queue_;
  std::size_t threads_ = 0;
};

// walk(i) for every i below count, shared by the helpers and the caller: each index is
// walked once, by whichever thread takes it first. The helpers may start on it while the
// caller does something else (start()); finish() walks what they have not taken on the
// caller's thread and waits for the rest.
class WalkSet {
 public:
  WalkSet(std::size_t count, std::function<void(std::size_t)> walk) : count_(count), walk_(std::move(walk)) {
    shared_.loop = [this] { run_loop(); };
  }
  WalkSet(const WalkSet&) = delete;
  WalkSet& operator=(const WalkSet&) = delete;
  // Left without finish() (the caller's own work failed): the indexes no thread has taken
  // are dropped, and the helpers still walking are waited for, since they use the set.
  ~WalkSet() {
    next_.store(count_);
    join();
  }

  // Offers the walks to up to `helpers` helpers and returns at once.
  void start(std::size_t helpers) {
    if (helpers == 0 || count_ == 0) return;
    WalkHelpers::shared().start(shared_, std::min(helpers, count_));
    started_ = true;
  }

  // Walks every index no thread has taken, waits for the helpers, and throws the first
  // error of a walk.
  void finish() {
    shared_.loop();
    join();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void run_loop() {
    try {
      for (std::size_t i; (i = next_.fetch_add(1)) < count_;) walk_(i);
    } catch (...) {
      std::lock_guard<std::mutex> lock(failure_mu_);
      if (!failure_) failure_ = std::current_exception();
      next_.store(count_);
    }
  }
  void join() {
    if (!started_) return;
    WalkHelpers::shared().join(shared_);
    started_ = false;
  }

  const std::size_t count_;
  const std::function<void(std::size_t)> walk_;
  std::atomic<std::size_t> next_{0};
  std::mutex failure_mu_;
  std::exception_ptr failure_;
  WalkHelpers::Walk shared_;
  bool started_ = false;
};

// Runs walk(i) for every i below count on up to kWalkThreads threads, the caller's among
// them. Throws the first error of a walk, once every thread has left it.
void on_walk_threads(std::size_t count, const std::function<void(std::size_t)>& walk) {
  if (count == 0) return;
  WalkSet set(count, walk);
  set.start(std::min(kWalkThreads, count) - 1);
  set.finish();
}

void count_current(Counted& c, std::string_view type, std::uint64_t size) {
  ++c.files;
  if (type == db::file_types::kPhoto) ++c.photos;
  if (type == db::file_types::kVideo) ++c.videos;
  c.bytes += size;
}

// The callbacks that add what one part of a walk meets to w. With deferred given (the
// folder itself), each accepted sub-folder is set aside there instead of entered.
platform::fs::WalkCallbacks walk_callbacks(FolderWalk& w, const std::string& root_bytes,
                                           const std::unordered_set<std::string>& excluded, bool other_files,
                                           IndexedFiles& indexed, std::vector<std::string>* deferred) {
  platform::fs::WalkCallbacks cb;
  cb.enter = [&w, &excluded, deferred](const std::string& dir, const std::string& name) {
    if (!support::is_valid_utf8(name)) {
      ++w.unreadable;
      return false;
    }
    if (excluded.count(dir) != 0) return false;
    if (deferred == nullptr) return true;
    deferred->push_back(dir);
    return false;
  };
  // Parts walked at the same time meet different paths, so each marks only its own rows.
  cb.file = [&w, &excluded, other_files, &indexed](const std::string& path, const std::string& name,
                                                   const platform::fs::Meta& meta) {
    if (!support::is_valid_utf8(name)) {
      ++w.unreadable;
      return;
    }
    if (!excluded.empty() && excluded.count(path)) return;
    auto row_of = [&]() -> IndexedFile* {
      auto it = indexed.rows().find(std::string_view(path));
      if (it == indexed.rows().end()) return nullptr;
      it->second.seen = true;
      return &it->second;
    };
    std::string extension;
    std::string_view type;
    const bool left_out = is_left_out_name(name);
    if (!left_out) {
      extension = file_extension(name);
      type = classify_extension(extension);
    }
    if (left_out || (type == db::file_types::kFile && !other_files)) {
      // Not indexed. A row it still has, once seen, is not looked up on disk by the
      // clean-up; before the rows are in, the clean-up finds the file there and keeps it.
      if (indexed.ready()) row_of();
      return;
    }
    const std::int64_t mtime = mtime_ns_of(meta.mtime);
    if (!indexed.match_now()) {
      w.files.push_back(PendingFile{nullptr, path, name, std::move(extension), type, meta.size, mtime, true});
      return;
    }
    const IndexedFile* row = row_of();
    if (row != nullptr && row_current(*row, meta.size, mtime, type)) {
      count_current(w.current, type, meta.size);
      return;
    }
    w.files.push_back(PendingFile{row, path, name, std::move(extension), type, meta.size, mtime});
  };
  cb.unreadable = [&w, &root_bytes](const std::string& path) {
    ++w.unreadable;
    if (path == root_bytes) w.root_read = false;
  };
  return cb;
}

// Walks the folder itself, then its sub-folders on a few threads, and joins the parts in
// the order a single walk meets them.
FolderWalk walk_folder(const std::string& root_bytes, const std::string& root_text,
                       const std::unordered_set<std::string>& excluded, bool other_files,
                       IndexedFiles& indexed) {
  FolderWalk w;
  if (!support::is_valid_utf8(root_bytes)) {
    // Its paths could not be stored so that they name the files again.
    w.unreadable = 1;
    w.root_read = false;
    return w;
  }
  if (excluded.count(root_text)) return w;
  std::vector<std::string> subfolders;
  platform::fs::walk(root_bytes, walk_callbacks(w, root_bytes, excluded, other_files, indexed, &subfolders));
  if (subfolders.empty()) return w;

  std::vector<FolderWalk> parts(subfolders.size());
  on_walk_threads(subfolders.size(), [&](std::size_t i) {
    platform::fs::walk(subfolders[i], walk_callbacks(parts[i], root_bytes, excluded, other_files, indexed, nullptr));
  });

  std::size_t more = 0;
  for (const auto& part : parts) more += part.files.size();
  w.files.reserve(w.files.size() + more);
  for (auto& part : parts) {
    for (auto& f : part.files) w.files.push_back(std::move(f));
    w.current.files += part.current.files;
    w.current.photos += part.current.photos;
    w.current.videos += part.current.videos;
    w.current.bytes += part.current.bytes;
    w.unreadable += part.unreadable;
  }
  return w;
}

// Files compared by one thread of match_walk: a large job's hundred thousand files are
// compared on the walk threads, a small job's on the caller's alone.
constexpr std::size_t kMatchChunk = 2048;

// Compares the files a walk met before the job's rows were read with those rows, as the
// walk compares the others: a file indexed as it is is only counted, the rest keep their
// row (if any) and stay, in the walk's order, to be written. After the walk's threads are
// done and the rows are in.
void match_walk(FolderWalk& w, IndexedFiles& indexed) {
  if (std::none_of(w.files.begin(), w.files.end(), [](const PendingFile& f) { return f.unmatched; })) return;
  const std::size_t n = w.files.size();
  const std::size_t chunks = (n + kMatchChunk - 1) / kMatchChunk;
  std::vector<Counted> counted(chunks);
  std::vector<char> current(n, 0);
  // Each chunk's files are their own, and so are the rows their paths name.
  auto compare = [&](std::size_t c) {
    for (std::size_t i = c * kMatchChunk; i < std::min(n, (c + 1) * kMatchChunk); ++i) {
      PendingFile& f = w.files[i];
      if (!f.unmatched) continue;
      f.unmatched = false;
      auto it = indexed.rows().find(std::string_view(f.full_path));
      if (it == indexed.rows().end()) continue;
      it->second.seen = true;
      if (row_current(it->second, f.size, f.mtime_ns, f.file_type)) {
        count_current(counted[c], f.file_type, f.size);
        current[i] = 1;
        f = PendingFile{};  // its texts are freed here, on this thread
        continue;
      }
      f.row = &it->second;
    }
  };
  if (chunks > 1) {
    on_walk_threads(chunks, compare);
  } else if (chunks == 1) {
    compare(0);
  }
  for (const Counted& c : counted) {
    w.current.files += c.files;
    w.current.photos += c.photos;
    w.current.videos += c.videos;
    w.current.bytes += c.bytes;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (current[i]) continue;
    if (kept != i) w.files[kept] = std::move(w.files[i]);
    ++kept;
  }
  w.files.resize(kept);
}

// Reads the job's rows by full path, once per scan, into out; `expected` (the job's kept
// file count) sizes the map at once. A row that cannot be read is left out (it is then
// written again, which repairs it).
void read_indexed_files(db::Connection& conn, const std::string& wedding_id, std::size_t expected,
                        IndexedFiles& out) {
  if (expected > 0) out.rows().reserve(expected);
  auto st = conn.prepare(
      "SELECT full_path, id, filename, extension, size_bytes, file_type, indexed_at, mtime_ns FROM file_index "
      "WHERE wedding_id = ?1");
  st.bind(1, wedding_id);
  sqlite3_stmt* raw = st.raw();
  auto text_at = [raw](int col) -> std::optional<std::string_view> {
    if (sqlite3_column_type(raw, col) != SQLITE_TEXT) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, col));
    return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(raw, col)));
  };
  auto int_at = [raw](int col) -> std::optional<std::int64_t> {
    if (sqlite3_column_type(raw, col) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(raw, col);
  };
  std::pmr::memory_resource* arena = out.arena();
  while (st.step()) {
    const auto path = text_at(0);
    const auto id = text_at(1);
    if (!path || !id) continue;
    const auto slash = path->rfind('/');
    const std::string_view name = path->substr(slash == std::string_view::npos ? 0 : slash + 1);
    const auto filename = text_at(2);
    const auto extension = text_at(3);
    const bool names_differ = !filename || *filename != name || !extension || *extension != file_extension(name);
    IndexedFile row{std::pmr::string(*id, arena), int_at(4).value_or(-1), int_at(7),
                    std::pmr::string(text_at(5).value_or(std::string_view()), arena), std::nullopt,
                    names_differ, false};
    if (auto at = text_at(6)) row.indexed_at.emplace(*at, arena);
    out.rows().emplace(std::pmr::string(*path, arena), std::move(row));
  }
}

// Adds the files of a walk into the result: those already indexed as they are and those
// to write.
void count_walk(const FolderWalk& walk, ScanResult& result) {
  result.files_found += walk.current.files;
  result.photos += walk.current.photos;
  result.videos += walk.current.videos;
  result.total_bytes += walk.current.bytes;
  for (const auto& f : walk.files) {
    ++result.files_found;
    if (f.file_type == db::file_types::kPhoto) ++result.photos;
    if (f.file_type == db::file_types::kVideo) ++result.videos;
    result.total_bytes += f.size;
  }
}

// Writes the new and changed rows of one or more scans, with the other writes those scans
// owe (a folder row, a job's status), in shared transactions of at most kScanBatchSize
// rows. Only new and changed rows are written: an unchanged rescan writes nothing, and a
// row keeps its indexed_at (the time of its last change). A changed row keeps its id; a
// new one gets a time-ordered id so that one batch fills neighbouring index pages.
//
// A commit writes every page its transaction touched, and most jobs of an archive are
// small: a commit per job would write the same index pages (and pay SQLite's clean-up of
// its page cache) once for each job. A write queued with then() runs in the transaction
// that holds the last row queued before it, or in a later one. The rows refer to the walks
// and job rows they came from, which must outlive write_all(). Caller must not hold the
// mutex.
class ScanWriter {
 public:
  ScanWriter(db::DbMutex& db, ScanStatements& statements) : db_(db), statements_(statements) {}
  ScanWriter(const ScanWriter&) = delete;
  ScanWriter& operator=(const ScanWriter&) = delete;

  void add(const std::string& wedding_id, const FolderWalk& walk) {
    for (const auto& f : walk.files) rows_.push_back(Row{&wedding_id, &f});
  }
  void then(std::function<void(db::Connection&)> write) { later_.push_back(Later{rows_.size(), std::move(write)}); }

  // Writes whole batches while that many rows wait.
  void write_full_batches() {
    while (rows_.size() - written_ >= kScanBatchSize) write_batch(kScanBatchSize);
  }

  // Writes everything that waits.
  void write_all() {
    do {
      write_batch(std::min(kScanBatchSize, rows_.size() - written_));
    } while (written_ < rows_.size());
    rows_.clear();
    written_ = 0;
  }

 private:
  struct Row {
    const std::string* wedding_id;
    const PendingFile* file;
  };
  struct Later {
    std::size_t after;  // rows queued before it
    std::function<void(db::Connection&)> write;
  };

  void run_later(db::Connection& conn, std::size_t written) {
    while (!later_.empty() && later_.front().after <= written) {
      later_.front().write(conn);
      later_.pop_front();
    }
  }

  void write_batch(std::size_t count) {
    if (count == 0 && later_.empty()) return;
    const std::size_t start = written_;
    const std::size_t end = start + count;
    // Made before the mutex is taken: other commands wait only for the statements.
    std::size_t fresh = 0;
    for (std::size_t i = start; i < end; ++i) fresh += rows_[i].file->row == nullptr ? 1 : 0;
    std::vector<std::string> new_ids = support::new_uuids_v7(fresh);
    ids_.clear();
    ids_.reserve(count);
    for (std::size_t i = start, k = 0; i < end; ++i) {
      // Possibly another job's row for a file that moved here: the upsert keeps that id.
      const IndexedFile* row = rows_[i].file->row;
      ids_.push_back(row != nullptr ? std::string_view(row->id) : std::string_view(new_ids[k++]));
    }
    now_ = db::now_iso();
    auto guard = db_.lock();
    auto& conn = guard.conn();
    db::Transaction tx(conn);
    run_later(conn, start);
    if (!own_triggers_) own_triggers_ = db::migrations::index_triggers_are_own(conn);
    // In the rows' order, so that of two jobs writing one path the later still wins: runs
    // of rows new to the job are inserted, runs of its changed rows upserted.
    db::TriggerSwitch triggers(conn);
    for (std::size_t i = start; i < end;) {
      const bool fresh_run = rows_[i].file->row == nullptr;
      std::size_t j = i + 1;
      while (j < end && (rows_[j].file->row == nullptr) == fresh_run) ++j;
      if (fresh_run && *own_triggers_) {
        insert_new(conn, triggers, start, i, j);
      } else {
        triggers.set(true);
        upsert(conn, start, i, j);
      }
      i = j;
    }
    triggers.set(true);
    run_later(conn, end);
    tx.commit();
    written_ = end;
  }

  // Binds row i (of the batch from start) as the values from first on.
  void bind_row(db::Statement& st, int first, std::size_t start, std::size_t i) const {
    const PendingFile& f = *rows_[i].file;
    st.bind_static(first, ids_[i - start]);
    st.bind_static(first + 1, *rows_[i].wedding_id);
    st.bind_static(first + 2, f.full_path);
    st.bind_static(first + 3, f.filename);
    st.bind_static(first + 4, f.extension);
    st.bind(first + 5, static_cast<std::int64_t>(f.size));
    st.bind_static(first + 6, f.file_type);
    st.bind_static(first + 7, now_);
    st.bind(first + 8, f.mtime_ns);
  }

  // Upserts rows [from, to) in statements of kStatementRows rows. Triggers are on: they
  // move the figures of a row that changed or changed jobs.
  void upsert(db::Connection& conn, std::size_t start, std::size_t from, std::size_t to) {
    std::size_t i = from;
    for (std::size_t k = 0; k < std::size(kStatementRows); ++k) {
      const std::size_t rows = kStatementRows[k];
      for (; i + rows <= to; i += rows) {
        auto& st = statements_.upsert_rows(conn, k);
        for (std::size_t r = 0; r < rows; ++r) bind_row(st, static_cast<int>(9 * r + 1), start, i + r);
        st.run();
        st.reset();
      }
    }
  }

  // Inserts rows [from, to), none of which the job's index held, with the triggers off
  // (the index has no trigger but the figure triggers), and adds their figures to their
  // jobs itself: one figure write per job instead of one per row. A row the index already
  // holds under that path (another job's file, or one written since the job was read) is
  // not inserted: it is upserted with the triggers on, right after its statement, as the
  // upsert would have written it.
  void insert_new(db::Connection& conn, db::TriggerSwitch& triggers, std::size_t start, std::size_t from,
                  std::size_t to) {
    std::vector<std::pair<const std::string*, db::JobFigures>> figures;
    auto count = [&](std::size_t i) {
      const Row& row = rows_[i];
      if (figures.empty() || *figures.back().first != *row.wedding_id) {
        figures.emplace_back(row.wedding_id, db::JobFigures{});
      }
      figures.back().second.add(row.file->file_type, static_cast<std::int64_t>(row.file->size));
    };
    std::vector<std::size_t> refused;
    std::size_t i = from;
    for (std::size_t k = 0; k < std::size(kInsertRows); ++k) {
      const std::size_t rows = kInsertRows[k];
      for (; i + rows <= to; i += rows) {
        triggers.set(false);
        auto& st = statements_.insert_rows(conn, k);
        for (std::size_t r = 0; r < rows; ++r) bind_row(st, static_cast<int>(9 * r + 1), start, i + r);
        const auto inserted = static_cast<std::size_t>(st.run());
        st.reset();
        if (inserted == rows) {
          for (std::size_t r = 0; r < rows; ++r) count(i + r);
          continue;
        }
        refused.clear();
        for (std::size_t r = 0; r < rows; ++r) {
          auto& probe = statements_.row_inserted(conn);
          probe.bind_static(1, ids_[i + r - start]);
          probe.bind_static(2, rows_[i + r].file->full_path);
          const bool ours = probe.step();
          probe.reset();
          if (ours) {
            count(i + r);
          } else {
            refused.push_back(i + r);
          }
        }
        triggers.set(true);
        for (std::size_t r : refused) upsert(conn, start, r, r + 1);
      }
    }
    triggers.set(true);
    for (const auto& [wedding_id, f] : figures) db::add_job_figures(conn, *wedding_id, f);
  }

  db::DbMutex& db_;
  ScanStatements& statements_;
  std::vector<Row> rows_;
  std::size_t written_ = 0;  // rows_[0, this) are committed
  // Whether the index has no trigger but the figure triggers (read at the first batch):
  // else every row is upserted with the triggers on.
  std::optional<bool> own_triggers_;
  // The ids and the time stamp of the batch being written, bound without copies.
  std::vector<std::string_view> ids_;
  std::string now_;
  std::deque<Later> later_;
};

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The mount point each folder row recorded at its last good scan.
std::unordered_map<std::string, std::string> recorded_mount_points(db::Connection& conn,
                                                                   const std::string& wedding_id) {
  std::unordered_map<std::string, std::string> out;
  auto st = conn.prepare("SELECT id, mount_point FROM wedding_folders WHERE wedding_id = ?1 AND mount_point IS NOT NULL");
  st.bind(1, wedding_id);
  while (st.step()) {
    try {
      out.emplace(st.text(0), st.text(1));
    } catch (const db::SqliteError&) {
    }
  }
  return out;
}

// Whether the file system a folder was last read on is still mounted. With the table
// unreadable nothing can be told, and the folder is taken as it is.
bool still_mounted(const std::optional<std::vector<std::string>>& table, const std::string& mount_point) {
  if (!table) return true;
  for (const auto& p : *table) {
    if (p == mount_point) return true;
  }
  return false;
}

bool within_any(const std::string& path, const std::vector<std::string>& folders) {
  for (const auto& f : folders) {
    if (platform::fs::path_within(path, f)) return true;
  }
  return false;
}

}  // namespace

std::size_t remove_stale_file_index(db::DbMutex& db, const std::string& wedding_id,
                                    const ScanCoverage& coverage) {
  using Row = ScanCoverage::Row;
  std::vector<Row> candidates;
  if (coverage.unseen_rows) {
    candidates = *coverage.unseen_rows;
  } else {
    try {
      auto guard = db.lock();
      auto st = guard->prepare("SELECT id, full_path, indexed_at FROM file_index WHERE wedding_id = ?1");
      st.bind(1, wedding_id);
      while (st.step()) {
        try {
          std::string path = st.text(1);
          // What the walk saw is there; only the rest is looked up on disk.
          if (coverage.seen.count(path)) continue;
          candidates.push_back(Row{st.text(0), std::move(path), st.opt_text(2)});
        } catch (const db::SqliteError&) {
          // A row with a missing id or path cannot be checked; it is left alone.
        }
      }
    } catch (const std::exception&) {
      return 0;
    }
  }

  std::unordered_map<std::string, bool> folder_exists;
  std::vector<const Row*> gone;
  for (const auto& row : candidates) {
    if (within_any(row.path, coverage.protected_folders)) continue;
    // A path that now names a folder or a link no longer holds the indexed file.
    if (platform::fs::probe_regular(row.path) != platform::fs::Presence::absent) continue;
    // A missing file whose folder is missing too may sit on a disk that is not mounted;
    // inside a root this scan read, the folder is really gone.
    if (!within_any(row.path, coverage.read_roots)) {
      std::string parent = parent_of(row.path);
      auto it = folder_exists.find(parent);
      if (it == folder_exists.end()) {
        it = folder_exists.emplace(parent, platform::fs::is_directory(parent)).first;
      }
      if (!it->second) continue;
    }
    gone.push_back(&row);
  }
  if (gone.empty()) return 0;
  // In id order the deletes meet the table and its indexes page after page (new ids are
  // time-ordered) instead of at random.
  std::sort(gone.begin(), gone.end(), [](const Row* a, const Row* b) { return a->id < b->id; });

  std::size_t removed = 0;
  try {
    auto guard = db.lock();
    // A scan running at the same time may have refreshed the row since it was read; the
    // time stamp tells, and such a row stays.
    // One transaction: a commit per row would flush the journal once for every file.
    db::Transaction tx(guard.conn());
    auto one = guard->prepare(
        "DELETE FROM file_index WHERE id = ?1 AND full_path = ?2 AND indexed_at IS ?3");
    auto delete_one = [&](const Row& row) {
      try {
        one.bind_all(row.id, row.path, row.indexed_at);
        if (one.run() > 0) ++removed;
      } catch (const db::SqliteError&) {
      }
      one.reset();
    };
    // The same delete for kDeleteRows rows in one statement; a group that fails is
    // deleted row by row, so one bad row costs only itself. Where the index has no
    // trigger but the figure triggers, the groups are deleted with the triggers off and
    // their rows' figures taken from the jobs once per job, not once per row.
    constexpr std::size_t kDeleteRows = kFileIndexDeleteRows;
    std::size_t i = 0;
    if (gone.size() >= kDeleteRows) {
      static const std::string many = file_index_delete_rows(kDeleteRows);
      auto& conn = guard.conn();
      const bool own_triggers = db::migrations::index_triggers_are_own(conn);
      db::TriggerSwitch triggers(conn);
      std::map<std::string, db::JobFigures> taken;
      auto st = guard->prepare(many);
      for (; i + kDeleteRows <= gone.size(); i += kDeleteRows) {
        std::map<std::string, db::JobFigures> group;
        try {
          triggers.set(!own_triggers);
          for (std::size_t k = 0; k < kDeleteRows; ++k) {
            const Row& row = *gone[i + k];
            const int first = static_cast<int>(3 * k + 1);
            st.bind(first, row.id);
            st.bind(first + 1, row.path);
            st.bind(first + 2, row.indexed_at);
          }
          while (st.step()) {
            if (!own_triggers || st.is_null(0)) continue;
            group[st.text(0)].add(st.opt_text(1).value_or(""), st.opt_int64(2));
          }
          removed += static_cast<std::size_t>(sqlite3_changes64(conn.raw()));
          for (const auto& [job, f] : group) taken[job] += f;
        } catch (const db::SqliteError&) {
          st.reset();
          triggers.set(true);
          for (std::size_t k = 0; k < kDeleteRows; ++k) delete_one(*gone[i + k]);
        }
        st.reset();
      }
      triggers.set(true);
      for (const auto& [job, f] : taken) db::add_job_figures(conn, job, -f);
    }
    for (; i < gone.size(); ++i) delete_one(*gone[i]);
    tx.commit();
  } catch (const std::exception&) {
    removed = 0;
  }
  if (removed > 0) {
    support::log_line("{} silinmiş/taşınmış dosya index'ten temizlendi (wedding_id={})", removed,
                      wedding_id);
  }
  return removed;
}

std::vector<std::string> all_wedding_ids(db::DbMutex& db) {
  std::vector<std::string> ids;
  auto guard = db.lock();
  auto st = guard->prepare("SELECT id FROM weddings");
  while (st.step()) {
    try {
      ids.push_back(st.text(0));
    } catch (const std::exception&) {
    }
  }
  return ids;
}

namespace {

// What the walk of one of the job's folder rows found.
struct FolderScan {
  const WeddingFolder* folder = nullptr;
  bool unreachable = false;  // not read: missing, or its disk not mounted
  // Its row is stamped read: it turned readable, or rows under it change (known once the
  // walk's files are matched with the rows).
  bool mark_read = false;
  std::optional<std::string> new_mount_point;
  FolderWalk* walk = nullptr;  // of a folder that was walked
};

// One job's scan, from the read of what the index holds to the commit of what changed.
struct JobScan {
  explicit JobScan(std::string id) : wedding_id(std::move(id)) { result.wedding_id = wedding_id; }
  JobScan(const JobScan&) = delete;
  JobScan& operator=(const JobScan&) = delete;

  std::string wedding_id;
  std::vector<WeddingFolder> folders;
  std::unordered_map<std::string, std::string> recorded;  // mount point by folder id
  std::optional<std::string> status;
  std::size_t expected_rows = 0;  // its kept file count, read with its folders
  IndexedFiles indexed;           // the rows the walks compare with
  std::deque<FolderWalk> walks;  // the files to write, until they are written
  std::vector<FolderScan> folder_scans;
  ScanCoverage coverage;
  std::size_t folders_read = 0;
  ScanResult result;
};

// What the walks need: the job's folders, their mount points and its status. Caller holds
// the mutex.
void read_job(db::Connection& conn, JobScan& job) {
  job.folders = wedding::repository::get_folders(conn, job.wedding_id);
  job.recorded = recorded_mount_points(conn, job.wedding_id);
  auto st = conn.prepare("SELECT status, file_count FROM weddings WHERE id = ?1");
  st.bind(1, job.wedding_id);
  if (st.step()) {
    job.status = st.opt_text(0);
    if (auto n = st.opt_int64(1); n && *n > 0) job.expected_rows = static_cast<std::size_t>(*n);
  }
}

// What the walks compare the disk with, published to them once read. Caller holds the
// mutex.
void read_job_rows(db::Connection& conn, JobScan& job) {
  read_indexed_files(conn, job.wedding_id, job.expected_rows, job.indexed);
  job.indexed.set_ready();
}

// Once the job's walks are done and its rows are in: compares what the walks met before
// the rows were read, and stamps each folder under which rows change.
void match_job(JobScan& job) {
  for (FolderScan& scan : job.folder_scans) {
    if (scan.walk == nullptr) continue;
    match_walk(*scan.walk, job.indexed);
    if (!scan.walk->files.empty()) scan.mark_read = true;
  }
}

// Walks the job's folders: the disk part of its scan, without the database. Scans of
// several jobs may walk at the same time, each on its own JobScan.
void walk_job(const JobFolderSet& job_folders, bool other_files, JobScan& job) {
  const std::string& wedding_id = job.wedding_id;
  ScanResult& result = job.result;
  ScanCoverage& coverage = job.coverage;

  auto unreachable = [&](const WeddingFolder& folder) {
    result.inaccessible_paths.push_back(folder.path);
    coverage.protected_folders.push_back(folder.path);
    if (auto root = last_good_root(folder.id)) coverage.protected_folders.push_back(*root);
    job.folder_scans.push_back(FolderScan{&folder, true, false, std::nullopt, nullptr});
  };

  for (const auto& folder : job.folders) {
    if (!platform::fs::stat_path(folder.path)) {
      unreachable(folder);
      continue;
    }
    // A disk that is not mounted leaves its mount point behind as an empty folder of the
    // parent file system: reading it would say every file is gone.
    const auto recorded_point = job.recorded.find(folder.id);
    const auto table = platform::mounts::mount_points();
    if (recorded_point != job.recorded.end() && !still_mounted(table, recorded_point->second)) {
      support::log_line("Tarama: {} bağlı değil; {} klasörü okunmadı, kayıtları korunuyor.",
                        recorded_point->second, folder.path);
      unreachable(folder);
      continue;
    }
    // The folder row is written when it turns readable or when the scan changes rows
    // under it (below); an unchanged rescan leaves it, and last_scan keeps the time the
    // folder was last read with a change. Its writes go in the transaction of the
    // folder's first rows, when there are any.
    const bool marked = !folder.accessible || !folder.last_scan;
    std::optional<std::string> new_mount_point;

    std::string root_bytes = platform::fs::real_path(folder.path).value_or(folder.path);
    std::string root_text = support::valid_utf8(root_bytes);
    // Only other jobs' folders nested in this one take files away from it; a folder that
    // merely shares a name prefix, or one that contains this folder, does not.
    std::unordered_set<std::string> excluded;
    for (auto& other : job_folders.others_within(root_text, wedding_id)) excluded.insert(std::move(other));

    const std::optional<std::string> point =
        table ? platform::mounts::mount_point_of(root_text, *table) : std::optional<std::string>();
    FolderWalk walk = walk_folder(root_bytes, root_text, excluded, other_files, job.indexed);
    // Unmounted while it was read: what the walk did not reach is not gone.
    if (walk.root_read && point && !still_mounted(platform::mounts::mount_points(), *point)) {
      support::log_line("Tarama: {} tarama sırasında ayrıldı; {} klasörünün okunmayan kayıtları korunuyor.", *point,
                        folder.path);
      walk.root_read = false;
      result.inaccessible_paths.push_back(folder.path);
    }
    if (walk.unreadable > 0) {
      support::log_line(
          "Tarama uyarısı ({}): {} alt klasör/dosya okunamadı (izin veya disk bağlantısı kontrol edin).",
          root_text, walk.unreadable);
    }
    if (walk.root_read) {
      ++job.folders_read;
      coverage.read_roots.push_back(root_text);
      remember_root(folder.id, root_text);
      // Only a walk that found files proves the disk is the one (an empty folder may be a
      // mount point whose disk was never plugged in while the program looked).
      const bool found = !walk.files.empty() || walk.current.files > 0;
      const bool changed = recorded_point == job.recorded.end() || recorded_point->second != *point;
      if (point && found && changed) new_mount_point = *point;
    } else {
      coverage.protected_folders.push_back(folder.path);
      if (root_text != folder.path) coverage.protected_folders.push_back(root_text);
    }
    count_walk(walk, result);
    job.walks.push_back(std::move(walk));
    job.folder_scans.push_back(FolderScan{&folder, false, marked, std::move(new_mount_point), &job.walks.back()});
  }
}

// Hands what the walks found to the writer, in the order of the job's folders, removes
// the rows of files that are gone and queues the job's new status.
void queue_job(db::DbMutex& db, ScanStatements& statements, ScanWriter& writer, JobScan& job) {
  const std::string& wedding_id = job.wedding_id;
  ScanResult& result = job.result;
  for (const FolderScan& scan : job.folder_scans) {
    if (scan.unreachable) {
      if (!scan.folder->accessible) continue;  // already recorded: nothing to write
      auto guard = db.lock();
      auto& st = statements.inaccessible(guard.conn());
      st.bind_all(scan.folder->id);
      st.run();
      continue;
    }
    if (scan.mark_read || scan.new_mount_point) {
      writer.then([&statements, id = scan.folder->id, mark_read = scan.mark_read,
                   new_mount_point = scan.new_mount_point](db::Connection& conn) {
        if (mark_read) {
          auto& st = statements.accessible(conn);
          st.bind_all(id, db::now_iso());
          st.run();
        }
        if (new_mount_point) {
          auto& st = statements.mount_point(conn);
          st.bind_all(id, *new_mount_point);
          st.run();
        }
      });
    }
    writer.add(wedding_id, *scan.walk);
    writer.write_full_batches();
  }

  // What the walk met is current; only the rest is looked up on disk.
  ScanCoverage& coverage = job.coverage;
  coverage.unseen_rows.emplace();
  for (const auto& [path, row] : job.indexed.rows()) {
    if (row.seen) continue;
    coverage.unseen_rows->push_back(ScanCoverage::Row{
        std::string(row.id), std::string(path),
        row.indexed_at ? std::optional<std::string>(std::string(*row.indexed_at)) : std::nullopt});
  }
  remove_stale_file_index(db, wedding_id, coverage);

  // With every folder unreachable (an unplugged disk) the scan learnt nothing about the
  // job, so its status stays as it was; nor does a job whose only files lie on a folder
  // that could not be read become "indexed" (no files).
  const bool learnt = job.folders_read > 0 && (result.files_found > 0 || result.inaccessible_paths.empty());
  std::string new_status(result.files_found > 0 ? db::models::kJobReady : db::models::kJobIndexed);
  // A status that stays the same is not written again (nor its updated_at moved).
  if ((job.folders.empty() || learnt) && job.status != new_status) {
    writer.then([&wedding_id, new_status = std::move(new_status)](db::Connection& conn) {
      wedding::repository::update_wedding_status(conn, wedding_id, new_status);
    });
  }
}

// Scans held with writes not yet committed are let go once they hold this many rows
// (read and to write) together: a group of small jobs shares its commits, a large job is
// committed on its own.
constexpr std::size_t kHeldRows = 10 * kScanBatchSize;

// Jobs read one after the other (each under its own hold of the mutex) and then walked
// side by side: small jobs' folders are walked on several threads, as a large job's
// sub-folders are. A part ends early once the rows read for it reach kHeldRows.
constexpr std::size_t kWalkedTogether = 64;

// Scans the jobs one after the other, their writes shared (see ScanWriter). done(i, result)
// is called, in order, for the i-th id once everything its scan wrote is committed.
// Throws the first error of a statement; what was committed before it stays.
void scan_group(db::DbMutex& db, const std::vector<std::string>& ids,
                const std::function<void(std::size_t, ScanResult&&)>& done) {
  // Nothing to scan: the folder set (which may canonicalise every folder) is not built.
  if (ids.empty()) return;
  // Every job's folders, canonical and sorted, shared by the scans of one folder scope.
  const std::shared_ptr<const JobFolderSet> job_folders = job_folder_set(db);
  ScanStatements statements(db);
  ScanWriter writer(db, statements);
  std::vector<std::pair<std::size_t, std::unique_ptr<JobScan>>> held;
  std::size_t held_rows = 0;
  auto release = [&] {
    writer.write_all();
    for (auto& [i, job] : held) {
      const ScanResult& r = job->result;
      if (r.total_bytes > 0) {
        support::log_line("Tarama tamam: wedding_id={} — {} dosya, {} foto, {} video, {:.2f} GB", r.wedding_id,
                          r.files_found, r.photos, r.videos, static_cast<double>(r.total_bytes) / 1073741824.0);
      }
      done(i, std::move(job->result));
    }
    held.clear();
    held_rows = 0;
  };
  bool other_files = false;
  // Reads the jobs of the part from `first` on into out, all but their rows, one job per
  // hold of the mutex: the part's 64 jobs together keep every command waiting for as long
  // as their reads take, and a job's reads agree only with themselves.
  auto read_part = [&](std::size_t first, std::vector<std::unique_ptr<JobScan>>& out) {
    if (first == 0) {
      auto guard = db.lock();
      other_files = indexes_other_files(stored_preset(guard.conn()));
    }
    std::size_t rows = 0;
    while (first + out.size() < ids.size() && out.size() < kWalkedTogether && rows < kHeldRows) {
      out.push_back(std::make_unique<JobScan>(ids[first + out.size()]));
      auto guard = db.lock();
      db::ReadTransaction reads(guard.conn());
      read_job(guard.conn(), *out.back());
      rows += out.back()->expected_rows;
    }
  };
  // Reads the rows of the part's jobs while the part is walked, one job's rows per hold
  // of the mutex: a part's rows together (tens of thousands) would keep every command
  // waiting for as long as they take, while a job's are soon read and its walk compares
  // with them without the mutex. A read that fails still publishes what it read, so that
  // no walk waits for it: the part's scans fail with it.
  auto read_rows = [&](std::vector<std::unique_ptr<JobScan>>& jobs) {
    if (jobs.empty()) return;
    try {
      for (auto& job : jobs) {
        auto guard = db.lock();
        read_job_rows(guard.conn(), *job);
      }
    } catch (...) {
      for (auto& job : jobs) job->indexed.set_ready();
      throw;
    }
  };
  // The walks of a part, run on the helpers while the part before it is written.
  auto walks_of = [&](const std::vector<std::unique_ptr<JobScan>>& jobs) {
    std::vector<JobScan*> each;
    for (const auto& job : jobs) each.push_back(job.get());
    return std::make_unique<WalkSet>(each.size(), [&job_folders, &other_files, each](std::size_t k) {
      walk_job(*job_folders, other_files, *each[k]);
    });
  };
  // Each part's folders are read, then walked on the helpers while the caller reads the
  // part's rows and then writes the part before it: the walks wait on the disk, the reads
  // and writes on the database, and neither holds up the other. The next part is read
  // before the caller starts writing, so that its read does not wait behind the writes.
  std::vector<std::unique_ptr<JobScan>> part, next;
  std::unique_ptr<WalkSet> walking;  // destroyed first: its walks use part or next
  auto read_and_walk = [&](std::size_t first, std::vector<std::unique_ptr<JobScan>>& out) {
    out.clear();
    if (first < ids.size()) read_part(first, out);
    walking = walks_of(out);
    walking->start(std::min(kWalkThreads - 1, out.size()));
    if (rows_read_after_walks()) walking->finish();
    read_rows(out);
  };
  read_and_walk(0, part);
  for (std::size_t first = 0; first < ids.size();) {
    walking->finish();
    for (auto& job : part) match_job(*job);
    const std::size_t after = first + part.size();
    read_and_walk(after, next);
    for (std::size_t k = 0; k < part.size(); ++k) {
      queue_job(db, statements, writer, *part[k]);
      held_rows += part[k]->indexed.rows().size() + part[k]->result.files_found;
      held.emplace_back(first + k, std::move(part[k]));
      if (held_rows >= kHeldRows) release();
    }
    part.swap(next);
    first = after;
  }
  walking.reset();
  release();
}

}  // namespace

ScanResult scan_wedding(db::DbMutex& db, const std::string& wedding_id) {
  ScanResult out;
  scan_group(db, {wedding_id}, [&out](std::size_t, ScanResult&& r) { out = std::move(r); });
  return out;
}

std::vector<std::optional<ScanResult>> scan_weddings(db::DbMutex& db, const std::vector<std::string>& ids) {
  std::vector<std::optional<ScanResult>> out(ids.size());
  try {
    scan_group(db, ids, [&out](std::size_t i, ScanResult&& r) { out[i] = std::move(r); });
  } catch (const std::exception&) {
    // The failing transaction held the writes of several jobs: each job left without a
    // result is scanned again on its own, so that a failure is only its own job's.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (out[i]) continue;
      try {
        out[i] = scan_wedding(db, ids[i]);
      } catch (const std::exception&) {
      }
    }
  }
  return out;
}

}  // namespace vellano::scanner
