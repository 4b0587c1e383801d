// What one scan compares and writes: the job's index rows as the scan read them, and the
// files its walks met that must be written.
//
// IndexedFiles is filled on the scan's own thread under the database mutex (read_indexed_
// files) while the job's folders are walked, and published to the walk threads once with
// set_ready(); the walk threads only look rows up and mark their own rows seen, without
// any mutex. Everything else here belongs to one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/database.h"

namespace vellano::scanner {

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
inline constexpr std::size_t kUnmatchedLimit = 100000;

// Whether the walks must leave every comparison until after the walk (a test build's
// switch, see scan.h); false otherwise.
bool rows_read_after_walks();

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

// Reads the job's rows by full path, once per scan, into out; `expected` (the job's kept
// file count) sizes the map at once. A row that cannot be read is left out (it is then
// written again, which repairs it). Caller holds the mutex.
void read_indexed_files(db::Connection& conn, const std::string& wedding_id, std::size_t expected,
                        IndexedFiles& out);

// The modification time as the index stores it: nanoseconds since the epoch.
inline std::int64_t mtime_ns_of(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + static_cast<std::int64_t>(t.tv_nsec);
}

// Whether the stored row still describes the file as the walk met it: the same size,
// modification time and type (a photo edited in place keeps its size but not its time).
inline bool row_current(const IndexedFile& row, std::uint64_t size, std::int64_t mtime_ns,
                        std::string_view file_type) {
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

}  // namespace vellano::scanner
