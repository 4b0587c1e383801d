/*
 * Lists, looks up, deletes and restores rows of the file index, and builds the many-row SQL texts
 * for its writers. Row paths and folder paths are both brought to canonical form before they are
 * compared, so a path stored through a link still matches its job's folder. The listing fetches
 * the folder set, copies the rows out under the mutex and filters them after releasing it. A
 * restore has two halves: a check that reads the disk and yields a complete row, then a write
 * under a new hold of the mutex. Canonical folder forms sit in one process-wide cache with its own
 * lock.
 */
#include "scanner/file_index.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "db/folder_scope.h"
#include "db/time.h"
#include "platform/fs.h"
#include "scanner/indexed_files.h"
#include "scanner/job_folders.h"
#include "scanner/paths.h"
#include "scanner/records.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/utf8.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace vellano::scanner {

namespace {


constexpr const char* kNotFound = "Dosya kaydı bulunamadı";
constexpr const char* kRestoreIncomplete = "Dosya kaydı eksik: kimlik, iş ve dosya yolu gerekli";
constexpr const char* kRestoreNoJob = "Dosyanın ait olduğu iş bulunamadı";
constexpr const char* kRestoreMissing = "Dosya diskte bulunamadı";
constexpr const char* kRestoreNotRegular = "Yalnızca normal dosyalar geri yüklenebilir";
constexpr const char* kRestoreBadName = "Dosya adı okunamıyor";
constexpr const char* kRestoreOutside = "Dosya bu işin klasörlerinde değil";
constexpr const char* kRestoreNotIndexed = "Bu dosya türü bu çalışma alanında dizine alınmıyor";
constexpr const char* kRestoreIdTaken = "Bu kimlik başka bir dosya kaydına ait";

// map_entry reads these columns by position, so the two must change together. The trailing space
// lets callers append "FROM ..." directly.
constexpr const char* kColumns =
    "SELECT id, wedding_id, full_path, filename, extension, size_bytes, file_type, indexed_at ";

FileIndexEntry map_entry(const db::Statement& st) {
  FileIndexEntry e;
  e.id = st.text(0);
  e.wedding_id = st.text(1);
  e.full_path = st.text(2);
  e.filename = st.text(3);
  e.extension = st.text(4);
  e.size_bytes = st.int64(5);
  e.file_type = st.text(6);
  e.indexed_at = st.text(7);
  return e;
}

// The canonical form of a row's path: its folder's canonical path (looked up once per
// folder in `cache`) and its own name; the stored text when the folder cannot be
// canonicalised, as canonical_folder_path answers for a path that does not exist.
const std::string& canonical_row_path(const std::string& full_path,
                                      std::unordered_map<std::string, std::optional<std::string>>& cache,
                                      std::string& scratch) {
  // A path with no slash, or only the leading one as in "/a.jpg", has no parent text to look up,
  // so the whole path is canonicalised without the cache.
  auto slash = full_path.rfind('/');
  if (slash == std::string::npos || slash == 0) {
    scratch = auto_import::canonical_folder_path(full_path);
    return scratch;
  }
  std::string parent = full_path.substr(0, slash);
  auto it = cache.find(parent);
  // A failed lookup is stored too, as an empty optional, so a folder that cannot be resolved costs
  // one disk access however many rows it holds.
  if (it == cache.end()) {
    std::optional<std::string> real = platform::fs::real_path(parent);
    if (real) real = support::valid_utf8(*real);
    it = cache.emplace(std::move(parent), std::move(real)).first;
  }
  // The result refers to full_path here and to scratch otherwise. It must be used before the next
  // call, which overwrites scratch.
  if (!it->second) return full_path;
  scratch = *it->second;
  // With parent "/mnt/link" resolving to "/data/job", "/mnt/link/a.jpg" becomes "/data/job/a.jpg".
  // The test for a final slash keeps a parent that resolves to "/" from giving "//a.jpg".
  if (scratch.empty() || scratch.back() != '/') scratch += '/';
  scratch.append(full_path, slash + 1, std::string::npos);
  return scratch;
}

// kFileIndexUpsert's insert for rows rows, with conflict_clause for its conflict rule.
std::string file_index_rows(std::size_t rows, std::string_view conflict_clause) {
  // The column list is cut from the one-row upsert, so all the statements share one column order.
  // The cut looks for the literal text "(?1,", so rewording the constant's VALUES part breaks this
  // function.
  const std::string_view one(kFileIndexUpsert);
  const std::size_t values = one.find("(?1,");
  std::string sql(one.substr(0, values));
  for (std::size_t k = 0; k < std::max<std::size_t>(rows, 1); ++k) {
    if (k > 0) sql += ", ";
    sql += '(';
    for (std::size_t c = 1; c <= 9; ++c) {
      if (c > 1) sql += ", ";
      sql += '?';
      // Row k = 1 gets ?10 to ?18. The 9 here and in the loop bound is the column count of
      // kFileIndexUpsert and must follow it.
      sql += std::to_string(9 * k + c);
    }
    sql += ')';
  }
  sql += conflict_clause;
  return sql;
}

}  // namespace

std::string file_index_upsert_rows(std::size_t rows) {
  const std::string_view one(kFileIndexUpsert);
  // The search text begins with a space, so the clause can follow the last closing parenthesis
  // directly.
  return file_index_rows(rows, one.substr(one.find(" ON CONFLICT")));
}

std::string file_index_insert_new_rows(std::size_t rows) { return file_index_rows(rows, " ON CONFLICT DO NOTHING"); }

std::string file_index_delete_rows(std::size_t rows) {
  // The wanted rows form an inline table whose columns SQLite names column1 to column3. Joining it
  // to file_index yields the rowids to delete.
  std::string sql = "DELETE FROM file_index WHERE rowid IN (SELECT f.rowid FROM (VALUES ";
  for (std::size_t k = 0; k < std::max<std::size_t>(rows, 1); ++k) {
    if (k > 0) sql += ", ";
    sql += fmt::format("(?{}, ?{}, ?{})", 3 * k + 1, 3 * k + 2, 3 * k + 3);
  }
  // IS compares NULL as equal, so a row without a time stamp matches a NULL bound for it; "="
  // would never match that row.
  sql += ") AS v JOIN file_index f ON f.id = v.column1 AND f.full_path = v.column2 AND "
         "f.indexed_at IS v.column3) RETURNING wedding_id, file_type, size_bytes";
  return sql;
}

std::vector<std::string> folder_paths_for_wedding(db::Connection& conn, const std::string& wedding_id,
                                                  bool others) {
  std::vector<std::string> out;
  auto st = conn.prepare(others ? "SELECT path FROM wedding_folders WHERE wedding_id != ?1"
                                : "SELECT path FROM wedding_folders WHERE wedding_id = ?1");
  st.bind(1, wedding_id);
  // Only reading the text is guarded. An error from the step itself leaves the function, so a
  // broken query cannot pass for a job without folders.
  while (st.step()) {
    try {
      out.push_back(st.text(0));
    } catch (const db::SqliteError&) {
      // A path that cannot be read names no folder.
    }
  }
  return out;
}

std::vector<std::string> canonical_folders(const std::vector<std::string>& paths) {
  // Every scan canonicalises every other job's folder, so a discovery pass that rescans
  // each job would resolve n folders n times. The forms are kept while the folder rows are
  // unchanged and for a few seconds at most, so a link re-pointed on disk is seen soon.
  struct Cached {
    std::string canonical;
    std::chrono::steady_clock::time_point resolved_at;
  };
  static std::mutex cache_mutex;
  static std::unordered_map<std::string, Cached> cache;
  static std::uint64_t cache_generation = 0;
  constexpr auto kMaxAge = std::chrono::seconds(10);

  std::vector<std::string> out;
  out.reserve(paths.size());
  // Read once for the whole call, so every path is checked and stored against the same generation.
  const std::uint64_t generation = db::folder_scope_generation();
  for (const auto& p : paths) {
    // Taken before the path is resolved, so the time a slow disk needs counts towards the entry's
    // age.
    const auto now = support::clock::steady_now();
    {
      std::lock_guard lock(cache_mutex);
      if (cache_generation != generation) {
        cache.clear();
        cache_generation = generation;
      }
      auto it = cache.find(p);
      if (it != cache.end() && now - it->second.resolved_at < kMaxAge) {
        out.push_back(it->second.canonical);
        continue;
      }
    }
    // Resolved outside the cache's lock: a slow disk must not hold up other scans.
    std::string canonical = auto_import::canonical_folder_path(p);
    {
      std::lock_guard lock(cache_mutex);
      // Another call may have moved the cache to a different generation while this path was being
      // resolved. The result is then still returned but not kept.
      if (cache_generation == generation) cache[p] = Cached{canonical, now};
    }
    out.push_back(std::move(canonical));
  }
  return out;
}

bool belongs_to_job(std::string_view path, const std::vector<std::string>& own_folders,
                    const std::vector<std::string>& other_folders) {
  // Without own folders there is nothing to nest in, so any other job's folder that holds the path
  // rules it out.
  if (own_folders.empty()) {
    for (const auto& g : other_folders) {
      if (platform::fs::path_within(path, g)) return false;
    }
    return true;
  }
  for (const auto& f : own_folders) {
    if (!platform::fs::path_within(path, f)) continue;
    bool taken = false;
    for (const auto& g : other_folders) {
      // Another job's folder takes the file only when it lies inside f. With own "/a" and other
      // "/a/b", "/a/b/x.jpg" is taken; with own "/a/b" and other "/a", the same file stays.
      if (platform::fs::path_within(g, f) && platform::fs::path_within(path, g)) {
        taken = true;
        break;
      }
    }
    // A file taken under one own folder can still be kept by a deeper one. With own "/a" and
    // "/a/b/c" and other "/a/b", "/a/b/c/x.jpg" is lost under "/a" but kept under "/a/b/c".
    if (!taken) return true;
  }
  return false;
}

std::vector<FileIndexEntry> get_files_for_wedding(db::DbMutex& db, const std::string& wedding_id) {
  // Every job's canonical folders, sorted: a row is tested against the few folders on its
  // own path, not against every other job's folder.
  const auto folders = job_folder_set(db);
  std::vector<FileIndexEntry> rows;
  {
    auto guard = db.lock();
    auto st = guard->prepare(std::string(kColumns) +
                             "FROM file_index WHERE wedding_id = ?1 ORDER BY filename");
    st.bind(1, wedding_id);
    while (st.step()) rows.push_back(map_entry(st));
  }
  std::unordered_map<std::string, std::optional<std::string>> cache;
  std::string scratch;
  std::vector<FileIndexEntry> out;
  for (auto& row : rows) {
    if (folders->belongs(canonical_row_path(row.full_path, cache, scratch), wedding_id)) {
      // The canonical path may refer to this row's own full_path, so the row is moved only after
      // the test has used it.
      out.push_back(std::move(row));
    }
  }
  return out;
}

std::optional<FileIndexEntry> get_file_for_wedding(db::DbMutex& db, const std::string& wedding_id,
                                                   const std::string& file_id) {
  const auto folders = job_folder_set(db);
  std::optional<FileIndexEntry> row;
  {
    auto guard = db.lock();
    auto st = guard->prepare(std::string(kColumns) + "FROM file_index WHERE id = ?1 AND wedding_id = ?2");
    st.bind(1, file_id);
    st.bind(2, wedding_id);
    // A row held by another job gives the same answer as an unknown id.
    if (!st.step()) return std::nullopt;
    row = map_entry(st);
  }
  if (!folders->belongs(auto_import::canonical_folder_path(row->full_path), wedding_id)) return std::nullopt;
  return row;
}

FileIndexEntry delete_file_index_entry(db::Connection& conn, const std::string& file_id) {
  FileIndexEntry row;
  try {
    // The row is read before the delete because both the return value and the status step need it
    // afterwards.
    row = conn.query_row(std::string(kColumns) + "FROM file_index WHERE id = ?1", map_entry, file_id);
  } catch (const db::NoRowsError&) {
    throw support::Error(kNotFound);
  }
  if (conn.execute("DELETE FROM file_index WHERE id = ?1", file_id) == 0) {
    throw support::Error(kNotFound);
  }
  // Counted after the delete, so zero means this was the job's last row. No transaction is opened
  // here: the delete and the status change are one unit only if the caller holds one.
  auto remaining = conn.query_row("SELECT COUNT(*) FROM file_index WHERE wedding_id = ?1",
                                  [](const db::Statement& st) { return st.int64(0); }, row.wedding_id);
  if (remaining == 0) {
    wedding::repository::update_wedding_status(conn, row.wedding_id, std::string(wedding::kJobIndexed));
  }
  return row;
}

FileIndexEntry prepare_restore(db::DbMutex& db, const FileIndexEntry& claimed) {
  // Only these three fields of the claimed row are used; its name, size and type are ignored and
  // rebuilt below.
  if (claimed.id.empty() || claimed.wedding_id.empty() || claimed.full_path.empty()) {
    throw support::Error(kRestoreIncomplete);
  }
  std::vector<std::string> own, others;
  std::string preset;
  {
    auto guard = db.lock();
    auto known = guard->query_row("SELECT COUNT(*) FROM weddings WHERE id = ?1",
                                  [](const db::Statement& st) { return st.int64(0); },
                                  claimed.wedding_id);
    if (known == 0) throw support::Error(kRestoreNoJob);
    own = folder_paths_for_wedding(guard.conn(), claimed.wedding_id, false);
    others = folder_paths_for_wedding(guard.conn(), claimed.wedding_id, true);
    preset = stored_preset(guard.conn());
  }

  // The path itself is examined without following a link, so a link is refused as not regular.
  // After real_path it would look like its target.
  auto meta = platform::fs::lstat_path(claimed.full_path);
  if (!meta) throw support::Error(kRestoreMissing);
  if (meta->kind != platform::fs::Kind::regular) throw support::Error(kRestoreNotRegular);
  // Still needed for a regular file, because a folder above it may be a link.
  auto real = platform::fs::real_path(claimed.full_path);
  if (!real) throw support::Error(kRestoreMissing);
  if (!support::is_valid_utf8(*real)) throw support::Error(kRestoreBadName);

  const auto others_c = canonical_folders(others);
  const auto own_c = canonical_folders(own);
  // belongs_to_job accepts files for a job without folders; a restore does not, hence the separate
  // test for an empty list.
  if (own_c.empty() || !belongs_to_job(*real, own_c, others_c)) throw support::Error(kRestoreOutside);

  std::string name = auto_import::folder_entry_name(*real);
  auto type = indexed_file_type(name, indexes_other_files(preset));
  if (!type) throw support::Error(kRestoreNotIndexed);

  FileIndexEntry row;
  row.id = claimed.id;
  row.wedding_id = claimed.wedding_id;
  row.full_path = *real;
  row.filename = name;
  row.extension = file_extension(name);
  row.size_bytes = static_cast<std::int64_t>(meta->size);
  row.file_type = std::move(*type);
  row.indexed_at = db::now_iso();
  return row;
}

void write_restored_entry(db::Connection& conn, const FileIndexEntry& row) {
  {
    auto st = conn.prepare("SELECT full_path FROM file_index WHERE id = ?1");
    st.bind(1, row.id);
    // The same id with the same path passes, and the upsert then refreshes that row. A NULL path
    // counts as another path. The upsert resolves conflicts on full_path only, so a clash of ids
    // has to be caught here.
    if (st.step() && (st.is_null(0) || st.text(0) != row.full_path)) {
      throw support::Error(kRestoreIdTaken);
    }
  }
  conn.execute(kFileIndexUpsert, row.id, row.wedding_id, row.full_path, row.filename, row.extension,
               row.size_bytes, row.file_type, row.indexed_at, std::optional<std::int64_t>());
  wedding::repository::update_wedding_status(conn, row.wedding_id, "ready");
}

void restore_file_index_entry(db::DbMutex& db, const FileIndexEntry& claimed) {
  FileIndexEntry row = prepare_restore(db, claimed);
  // The mutex was free after the check's reads, so the id is tested inside write_restored_entry,
  // under the same hold as the write.
  auto guard = db.lock();
  write_restored_entry(guard.conn(), row);
}

}  // namespace vellano::scanner
