// The folder watcher: keeps the file index current while the program runs. It watches
// every watched root and job folder (one inotify watch per directory, new directories
// added as they appear), works out which jobs a change touches, and once the disks have
// been quiet for a while rescans those jobs one after another on a single worker.
//
// Design:
//   - Paths to watch come from the database at start (read under the mutex, registered
//     without it) and from the watch-path channel while running. A registered root or
//     folder is followed if it is a link; nothing below it is.
//   - Events are read in batches; each batch reads the folder map once. A change inside
//     a job folder (compared component by component, as stored) makes the job pending.
//   - Pending jobs are rescanned when no event came for the quiet period, or at the
//     latest once the oldest has waited the longest delay (changes that never go quiet).
//   - A watch that ends (folder removed, disk unplugged) is forgotten; missing roots and
//     folders are tried again when the mount table changes and every retry period.
//   - A queue overflow loses events: every job with a folder becomes pending and the
//     trees are walked again.
// The watcher takes the database mutex only for its short reads; the worker's scans
// take it group by group.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "state/app_state.h"

#include "support/bridge_types.h"

namespace vellano::watcher {

// Set while a rescan worker runs (set by the watcher, cleared by the worker).
extern std::atomic<bool> SCAN_RUNNING;

struct WatcherOptions {
  std::chrono::milliseconds event_wait{400};
  std::chrono::milliseconds quiet{5000};
  std::chrono::milliseconds pause_after_job{80};
  std::chrono::milliseconds longest_delay{60000};
  std::chrono::milliseconds retry_every{30000};
  std::string mountinfo_path = "/proc/self/mountinfo";
  // The rescan of one job; scanner::scan_wedding with its outcome dropped when empty.
  std::function<void(db::DbMutex&, const std::string& wedding_id)> scan;
  // Polled once per loop; true is handled as a queue overflow (tests).
  std::function<bool()> overflow_injected;
  // Called after every registration pass (start, channel, retry, overflow) with the
  // paths it was given (tests).
  std::function<void(const std::vector<std::string>& paths)> registered;
};

// The watcher's loop on the calling thread, until `stop` is stopped (seen within one
// event wait); a rescan under way is waited for before it returns. When no notifier can
// be had it writes "Watcher error: {}" and returns at once. Start-up runs it on a thread
// the program's background owner keeps.
void run_watcher(db::SharedDb db, state::WatchReceiver& receiver, std::stop_token stop,
                 const WatcherOptions& options = {});

// The jobs whose folder (a key of `folders`, path to job id) is one of the paths or a
// leading part of one, component by component; each job once. Pure.
std::vector<std::string> wedding_ids_for_paths(const std::unordered_map<std::string, std::string>& folders,
                                               const std::vector<std::string>& paths);

// Brings every job folder's stored reachability in line with the disk: a folder whose
// path cannot be reached, or whose recorded disk is no longer mounted, is marked
// unreachable; one that can be reached again is marked reachable. Only the flag changes:
// no job, folder row or file row is removed. Returns the jobs with a folder that came
// back (to be rescanned). Takes the mutex for its read and its write, not for the disk.
std::vector<std::string> refresh_folder_reachability(db::DbMutex& db);

// The folder map: stored path (without trailing "/") to job id; a later row of the same
// path wins. A failing query gives an empty map. Caller holds the mutex.
std::unordered_map<std::string, std::string> wedding_folder_map(db::Connection& conn);

}  // namespace vellano::watcher
