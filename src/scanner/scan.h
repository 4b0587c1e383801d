// Scanning a job's media folders into the file index.
//
// scan_wedding walks every folder of the job without following links, indexes each file
// that scanner/indexed_files.h accepts, writes the file_index rows of new and changed
// files in batches, removes rows whose file is gone and sets the job's status. It takes
// the database mutex itself, group by group, and never holds it while it touches the
// disk: the caller must not hold the mutex. The scan runs on the caller's thread; its
// folders are walked on it and on the walk pool's helper threads (scanner/walk_pool.h),
// its rows are written by scanner/row_writer.h and its stale rows removed by
// scanner/stale_rows.h, all on the caller's thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "db/database.h"
#include "scanner/records.h"
#include "scanner/stale_rows.h"

namespace vellano::scanner {

// Accepted files are written in transactions of at most this many rows: few enough that
// another command waits for one only a few milliseconds, enough that a commit's writing
// of the touched index pages is shared by many rows.
inline constexpr std::size_t kScanBatchSize = 1000;

// The row counts of the many-row upserts of changed rows (file_index_upsert_rows): a
// batch is written in statements of 50 rows, its rest in statements of the largest of
// these that fit (a small job's 20 files in one of 16 and one of 4), so a scan prepares
// at most seven upsert texts.
inline constexpr std::size_t kUpsertStatementRows[] = {50, 32, 16, 8, 4, 2, 1};
// The row counts of the inserts of new rows (file_index_insert_new_rows). Their statements
// are prepared again after each switch of the triggers (once per batch), and preparing
// grows faster than the row count (50 rows: 0.6 ms, 20 rows: 0.15 ms), so they are
// shorter than the upserts.
inline constexpr std::size_t kInsertStatementRows[] = {20, 5, 1};
// Rows whose file is gone are deleted this many per statement (file_index_delete_rows).
inline constexpr std::size_t kFileIndexDeleteRows = 50;

// Brings the job's file index up to date with its folders (see the file comment). A
// folder that cannot be reached is reported in inaccessible_paths, flagged inaccessible
// and keeps its index rows; a scan that could read none of the job's folders leaves the
// job's status alone. A file already indexed for another job that now lies in this job's
// folder (and in no other job's folder nested in it) moves to this job, keeping its row
// id. Throws the database error of any statement; batches already committed stay.
// An unknown id behaves as a job without folders. Caller must not hold the mutex.
scanner::ScanResult scan_wedding(db::DbMutex& db, const std::string& wedding_id);

// Scans the jobs as scan_wedding scans each, in the order given, with their writes in
// shared transactions: the jobs of an archive are mostly small, and a commit per job costs
// more than its rows. One entry per id: its result, or none when its scan failed (a job in
// a transaction that failed is scanned again on its own, so that one job's failure costs
// no other job its scan). Caller must not hold the mutex.
std::vector<std::optional<scanner::ScanResult>> scan_weddings(db::DbMutex& db,
                                                              const std::vector<std::string>& ids);

// Ids of every job, in the database's order, read under the mutex and released before
// returning, so callers can scan them one by one. A row whose id cannot be read is left
// out. Throws the database error of the query. Caller must not hold the mutex.
std::vector<std::string> all_wedding_ids(db::DbMutex& db);

#ifdef VELLANO_TEST_BUILD
namespace testing {
// When on, a scan walks each group of jobs to its end before it reads their rows, so that
// every file is compared with its row after the walk, as when the read is the slower.
// Otherwise which comes first is up to the threads.
void set_rows_read_after_walks(bool on);
}  // namespace testing
#endif

}  // namespace vellano::scanner
