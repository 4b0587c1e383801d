// Watched roots (the folders under which job folders live) and the watched scope: the rule
// that a job folder on record lies under some root.
//
// Deciding whether a folder lies under a root canonicalises both on disk, so the
// functions taking db::DbMutex& read the rows under the mutex, release it, decide, and
// write by id under the mutex again, in one transaction; when the roots or the folder
// rows changed in between they start over. The caller must not hold the mutex. Every
// committed write of a root or a folder row calls db::folder_scope_changed().
// Functions taking db::Connection& run on the caller's hold and touch no file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/database.h"
#include "scanner/records.h"

namespace vellano::scanner {

// Canonical paths remembered for one call (a decision over many folders and roots
// canonicalises each path once). Not thread-safe; touches the disk: no database mutex.
class CanonicalCache {
 public:
  const std::string& get(const std::string& path);

 private:
  std::unordered_map<std::string, std::string> map_;
};

// True when the folder, canonicalised, equals the root, canonicalised, or begins with
// it followed by "/" (a root of "/" holds every absolute folder). A path that cannot be
// canonicalised is compared as given. Touches the disk: no database mutex.
bool folder_path_under_root(const std::string& folder, const std::string& root, CanonicalCache& cache);
bool folder_path_under_root(const std::string& folder, const std::string& root);

// The refusal of a root that would open the whole disk, or that names no fixed place.
inline constexpr const char* kRootRefusedText =
    "İzlenen klasör kök dizin (/) ya da göreli bir yol olamaz";
inline constexpr const char* kRootNotFoundText = "İzlenen klasör bulunamadı";

// The refusal of a folder that is not there as it is added (a watched root, a job's
// folder): what to check, in the studio's words. Nothing is stored.
std::string missing_folder_text(const std::string& path);

// Stores a root with the path exactly as given, or answers the root already stored
// under the same text (nothing written). Refuses (kRootRefusedText) an empty or relative
// path and one whose canonical or lexical form is "/". Database errors pass up with
// their own text. Refuses (missing_folder_text) a path that is not an existing folder:
// a root stored for a folder that is not there would only show as cut off. Canonicalises
// and checks the disk without the mutex, then locks it.
WatchedRoot add_watched_root(db::DbMutex& db, const std::string& path);

// Every root, newest `added_at` first. A row that cannot be read fails the call.
// Caller holds the mutex.
std::vector<WatchedRoot> list_watched_roots(db::Connection& conn);

// The answer of removing a root.
struct RootRemovalResult {
  std::uint64_t removed_projects = 0;  // jobs deleted because the removal left them without a folder
  std::uint64_t removed_folders = 0;   // folder rows deleted because they lay under the root
};

nlohmann::ordered_json to_json(const RootRemovalResult& r);

// Deletes the root, the folder rows under it, and the jobs this leaves without any
// folder (with everything hanging on them), all in one transaction: on failure nothing
// is deleted. Folders under no root stay: there is no clean-up beyond the root's own
// rows. Unknown id: kRootNotFoundText, nothing deleted.
RootRemovalResult remove_watched_root(db::DbMutex& db, const std::string& root_id);

// What the scope rule removes: folder rows under no root, and the jobs that lost a
// folder this way and have none left.
struct ScopeCounts {
  std::uint64_t folders = 0;
  std::uint64_t jobs = 0;
};

// Applies the scope rule in one transaction (all or nothing). With no root at all
// nothing is removed and (0, 0) is answered. Database errors pass up.
ScopeCounts sync_watched_scope(db::DbMutex& db);

// What sync_watched_scope would remove now, without removing anything. Database errors
// pass up.
ScopeCounts count_outside_scope(db::DbMutex& db);

// The paths to watch: every root and every job folder, each once, in no particular
// order. A failing query contributes nothing. Never throws. Caller holds the mutex.
std::vector<std::string> all_watch_paths(db::Connection& conn);

}  // namespace vellano::scanner
