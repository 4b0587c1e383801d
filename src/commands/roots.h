// The front-end commands of the watched roots, the disk view and the library-wide passes
// (discovery, bulk scan, rescan of every job).
//
// None of these runs the watched-scope clean-up on its own: folders outside every root
// are removed only by `purge_detached_projects` (and a root's own folders by
// `remove_watched_root`), so a disk that comes back under a new mount point never costs
// the studio its jobs. Every function takes the database mutex itself, step by step, and
// touches the disk without it: the caller must not hold it. The long ones
// (scan_all_folders, discover_weddings_from_folders, bulk_scan_inner) belong on the
// blocking pool. Errors are support::Error (or the database's own); the command layer
// answers with the outermost message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands/rows.h"
#include "db/database.h"
#include "scanner/auto_import.h"
#include "scanner/records.h"
#include "scanner/watched_roots.h"
#include "state/app_state.h"

namespace vellano::commands {

// The rows of the watched roots, the disk view and the library-wide passes.
CommandList root_rows();

}  // namespace vellano::commands

namespace vellano::commands::scanner {

// Command `get_disk_status`: volumes, roots and the job folders under a root.
std::vector<vellano::scanner::DiskStatus> get_disk_status(db::DbMutex& db);

// Command `add_watched_root`: stores the root (or answers the stored one of the same
// path) and sends the path to the folder watcher (a failed send is ignored). Runs no
// discovery pass: the screens that add a root ask for one next.
vellano::scanner::WatchedRoot add_watched_root(state::AppState& state, const std::string& path);

// Command `list_watched_roots`: newest first.
std::vector<vellano::scanner::WatchedRoot> list_watched_roots(db::DbMutex& db);

// Command `remove_watched_root`; the kept gallery packages of the jobs it deletes go too.
::vellano::scanner::RootRemovalResult remove_watched_root(db::DbMutex& db, const std::string& id);

// Command `purge_detached_projects`: the jobs removed by the watched-scope rule (their
// kept gallery packages go too).
std::uint64_t purge_detached_projects(db::DbMutex& db);

// Command `scan_all_folders` (long): every job rescanned in database order; failed scans
// are left out of the answer. The error of reading the job ids is the answer.
std::vector<vellano::scanner::ScanResult> scan_all_folders(db::DbMutex& db);

// Command `discover_weddings_from_folders` (long): one discovery pass.
::vellano::scanner::auto_import::AutoImportResult discover_weddings_from_folders(db::DbMutex& db);

}  // namespace vellano::commands::scanner

namespace vellano::commands::contact {

// Command `bulk_scan_weddings` (long): one discovery pass, then every job rescanned.
::vellano::scanner::auto_import::BulkScanResult bulk_scan_inner(db::DbMutex& db);

}  // namespace vellano::commands::contact
