// Discovery: turning the job folders under the watched roots into jobs.
//
// A pass walks every watched root (and the year folders in it), decides which
// sub-folders are job folders and imports each one: it is linked to the job that already
// owns it (same path, same canonical path, or renamed in the same parent), to the one
// matching job entered by hand without a folder, or it becomes a new job. Known jobs are
// rescanned into the file index. A pass reads folders only; it never writes a file.
//
// Passes never overlap: a process-wide discovery lock is held for a whole pass (lock
// order: the discovery lock, then the database mutex). Inside a pass the database mutex
// is taken only for short reads and for the writes of one folder; canonical paths,
// presence probes, contact files and listings run without it. The caller must hold
// neither lock.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.h"

namespace vellano::scanner::auto_import {

// The outcome of one pass.
struct AutoImportResult {
  std::uint64_t discovered = 0;       // new jobs made
  std::uint64_t updated = 0;          // folders linked to a known job (rescanned)
  std::uint64_t skipped = 0;          // folders met that are no job folder, or had no usable date
  std::uint64_t folders_scanned = 0;  // sub-folders met, plus roots imported as a job
  std::vector<std::string> discovered_ids;  // the new jobs, in creation order
};

nlohmann::ordered_json to_json(const AutoImportResult& r);

// The label of the folder row of a job that discovery made.
inline constexpr const char* kDiscoveredFolderLabel = "Otomatik keşif";

// A name of exactly four ASCII digits.
bool is_year_folder_name(const std::string& name);

// True when one of the first 80 entries of the folder is a regular file (links
// followed) with a media extension. False when it cannot be listed.
bool has_media_files(const std::string& folder);

// has_media_files of the folder, else of its sub-folders (at most 40 per level, ignored
// names left out) down to two levels below when called with depth 0.
bool has_media_files_at_depth(const std::string& folder, int depth);

// Whether the folder is a job folder: never for an ignored name; always when the full
// grammar reads the name; with the wedding grammar a month name in the name, a contact
// file that reads, or media files; else a leading year_month_day prefix, a contact file
// that reads, or media files down to two levels.
bool looks_like_import_folder(const std::string& folder, const std::string& name, bool wedding_grammar);

// How many sub-folders (year folders aside) look like job folders under the plain reading.
std::uint64_t count_importable_children(const std::string& folder);

// One pass over every watched root that exists now, newest root first. A database
// error while writing a job or a folder ends the pass with that error (work written
// before it stays); a folder that cannot be read is passed over. A name whose date is
// impossible ("2024_02_31 ...") takes the date only from its contact file; without one
// the folder is skipped with one log line.
AutoImportResult auto_discover_weddings(db::DbMutex& db);

// The jobs a pass rescanned, each with the files its scan found.
using RescannedJobs = std::unordered_map<std::string, std::uint64_t>;

// The same pass, telling the caller which jobs it rescanned (added to `rescanned`). A job
// is rescanned once per pass unless a later link of it wrote a change.
AutoImportResult auto_discover_weddings(db::DbMutex& db, RescannedJobs& rescanned);

// The answer of `bulk_scan_weddings`.
struct BulkScanResult {
  std::uint64_t discovered = 0;  // the pass's new and linked folders together
  std::uint64_t scanned = 0;     // jobs whose rescan was attempted
  std::uint64_t total_files = 0;  // files found by the rescans that succeeded
  std::vector<std::string> discovered_ids;
};

nlohmann::ordered_json to_json(const BulkScanResult& r);

// One pass, then a rescan of every job on record (a failed rescan only adds no files).
// The pass's error, or the error of reading the job ids, ends the call.
BulkScanResult bulk_scan(db::DbMutex& db);

}  // namespace vellano::scanner::auto_import
