// Scanning a job's media folders into the file index.
//
// scan_wedding walks every folder of the job without following links, classifies each
// regular file by its extension, upserts one file_index row per accepted file in batches,
// removes rows whose file is gone and sets the job's status. It takes the database mutex
// itself, group by group, and never holds it while it touches the disk: the caller must
// not hold the mutex.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "db/models.h"

namespace vellano::scanner {

// Accepted files are written in transactions of at most this many rows.
inline constexpr std::size_t kScanBatchSize = 150;

// The class of a lower-cased extension: "photo", "video", "document" (pdf) or "file".
std::string_view classify_extension(std::string_view extension);

// The extension after the last "." of a file name, lower-cased; "" when there is none.
std::string file_extension(std::string_view filename);

// Names never indexed: a leading ".", and (any letter case) "contact.json",
// ".vellano.json", ".ds_store", "thumbs.db", "desktop.ini".
bool is_left_out_name(std::string_view filename);

// Whether files outside the photo, video and document classes are indexed for the (raw)
// preset: not for "wedding" and "photo", yes for every other preset.
bool indexes_other_files(std::string_view preset);

// The file_type a scan gives the named file, or none when the scan leaves it out.
std::optional<std::string> indexed_file_type(std::string_view filename, bool other_files);

// The normalised workspace preset stored in the settings; "wedding" when the setting is
// missing or cannot be read. Caller holds the database mutex.
std::string stored_preset(db::Connection& conn);

// Brings the job's file index up to date with its folders (see the file comment). A
// folder that cannot be reached is reported in inaccessible_paths, flagged inaccessible
// and keeps its index rows; a scan that could read none of the job's folders leaves the
// job's status alone. A file already indexed for another job that now lies in this job's
// folder (and in no other job's folder nested in it) moves to this job, keeping its row
// id. Throws the database error of any statement; batches already committed stay.
// An unknown id behaves as a job without folders. Caller must not hold the mutex.
db::models::ScanResult scan_wedding(db::DbMutex& db, const std::string& wedding_id);

// Deletes the job's rows whose file is gone from disk, except rows inside one of
// `protected_folders` (folders this scan could not reach). Returns how many were deleted;
// database failures are skipped, never thrown. Caller must not hold the mutex.
std::size_t remove_stale_file_index(db::DbMutex& db, const std::string& wedding_id,
                                    const std::vector<std::string>& protected_folders);

}  // namespace vellano::scanner
