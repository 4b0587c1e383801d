// The removal of a job's stale file index rows: rows whose file is gone from the disk.
//
// remove_stale_file_index runs on the caller's thread (a scan's, or a command's) and takes
// the database mutex itself, twice at most: to read the job's rows when the scan did not
// hand them over, and to delete the gone ones in one transaction. It looks at the disk
// without the mutex: the caller must not hold it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "db/database.h"

namespace vellano::scanner {

// What one scan learnt about the disk, for the clean-up of stale rows.
struct ScanCoverage {
  // Regular files the walk saw: their rows are current and need no look on disk.
  std::unordered_set<std::string> seen;
  // Canonical roots the walk read: a row below one whose folder is gone lost its file.
  std::vector<std::string> read_roots;
  // Folders that could not be reached, stored and canonical (this scan's or the last good
  // scan's): their rows stay whatever the disk says.
  std::vector<std::string> protected_folders;
  // The job's rows as the scan read them (while it walked) and that the walk did not see
  // (id, full path, indexed_at): when given, these are the candidates and the rows are not
  // read again. A row written meanwhile by another scan is left for the next clean-up.
  struct Row {
    std::string id, path;
    std::optional<std::string> indexed_at;
  };
  std::optional<std::vector<Row>> unseen_rows;
};

// Deletes the job's rows whose file is gone. A row is kept when it lies in a protected
// folder or was seen by the walk; otherwise its path is looked up on disk, and it is gone
// only when the system says no regular file is there (nothing, or a folder or link in its
// place) and its folder exists or lies in a read root (an unplugged disk takes the folder with it: rows stay). A row that a scan
// running at the same time refreshed since it was read stays. Returns how many were
// deleted; database failures are skipped, never thrown. Caller must not hold the mutex.
std::size_t remove_stale_file_index(db::DbMutex& db, const std::string& wedding_id,
                                    const ScanCoverage& coverage);

}  // namespace vellano::scanner
