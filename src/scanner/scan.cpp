#include "scanner/scan.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "db/file_types.h"
#include "db/time.h"
#include "platform/fs.h"
#include "platform/mounts.h"
#include "scanner/file_index.h"
#include "scanner/indexed_files.h"
#include "scanner/job_folders.h"
#include "scanner/paths.h"
#include "scanner/records.h"
#include "scanner/row_writer.h"
#include "scanner/scan_rows.h"
#include "scanner/walk_pool.h"
#include "support/log.h"
#include "support/utf8.h"
#include "wedding/records.h"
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

bool rows_read_after_walks() {
#ifdef VELLANO_TEST_BUILD
  return testing::g_rows_after_walks.load();
#else
  return false;
#endif
}

namespace {

using scanner::ScanResult;
using wedding::WeddingFolder;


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
}  // namespace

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
  std::string new_status(result.files_found > 0 ? wedding::kJobReady : wedding::kJobIndexed);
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
