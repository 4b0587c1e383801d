// The canonical forms of every job folder of the archive, sorted, so that the scan and the
// file listing find the folders nested in a folder, or the folders holding a path, by
// binary search instead of testing every folder row.
//
// The set is built once per folder-scope generation (see folder_scope.h) and database,
// and again when it is older than 10 s, so that a link re-pointed on disk is seen soon.
// A path that cannot be canonicalised keeps its stored text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/database.h"

namespace vellano::scanner {

class JobFolderSet {
 public:
  struct Folder {
    std::string canonical;  // without a trailing "/" (except "/" itself)
    std::string wedding_id;
  };

  // From (wedding_id, stored path) rows; canonicalises each path. Touches the disk: the
  // caller must not hold the database mutex.
  static JobFolderSet build(const std::vector<std::pair<std::string, std::string>>& rows);
  // From rows already canonical. Pure.
  static JobFolderSet from_canonical(std::vector<Folder> folders);

  // The folders of jobs other than `wedding_id` that lie inside `root` or are `root`
  // itself, each canonical form once, sorted.
  std::vector<std::string> others_within(std::string_view root, std::string_view wedding_id) const;

  // The job's own canonical folders, in the order of the rows it was built from.
  const std::vector<std::string>& own(const std::string& wedding_id) const;

  // True when `path` (canonical) lies inside, or is, a folder of a job other than
  // `wedding_id` whose canonical form lies inside `within` (no bound when empty).
  bool other_holds(std::string_view path, std::string_view wedding_id, std::string_view within = {}) const;

  // Whether a canonical file path belongs to the job: the rule of belongs_to_job
  // (file_index.h) with the job's own folders and every other job's folders of the set.
  bool belongs(std::string_view path, const std::string& wedding_id) const;

  std::size_t size() const { return folders_.size(); }

 private:
  std::vector<Folder> folders_;  // sorted by canonical, then job
  std::unordered_map<std::string, std::vector<std::string>> by_job_;
};

// The current set of the database behind `db`: read under the mutex (one query) and
// canonicalised without it when the cached one is out of date (its folder rows changed,
// or it is 10 s old). While another caller builds it, a cached set that is only old, not
// of other rows, is returned at once. The caller must not hold the mutex. A failing
// query throws its database error.
std::shared_ptr<const JobFolderSet> job_folder_set(db::DbMutex& db);

}  // namespace vellano::scanner
