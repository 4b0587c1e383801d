// The writer of a scan's rows: the statements a scan prepares once, and the writes of the
// new and changed file_index rows of one or more scans, with the other writes those scans
// owe (a folder row, a job's status), in shared transactions of at most kScanBatchSize
// rows.
//
// Both are used on the scan's own thread. They take the database mutex themselves, one
// batch per hold, and never hold it between batches: the caller must not hold it.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "scanner/scan.h"
#include "scanner/scan_rows.h"

namespace vellano::scanner {

// The statements of one scan, prepared once and reused across folders and batches. They
// live while the mutex is released between groups, but are only used, and finalised,
// under it: the destructor takes the mutex.
class ScanStatements {
 public:
  explicit ScanStatements(db::DbMutex& db) : db_(db) {}
  ScanStatements(const ScanStatements&) = delete;
  ScanStatements& operator=(const ScanStatements&) = delete;
  ~ScanStatements();

  // Each returns its statement reset, prepared at its first use. Caller holds the mutex.
  // The upsert of kUpsertStatementRows[k] rows.
  db::Statement& upsert_rows(db::Connection& conn, std::size_t k);
  // The insert of kInsertStatementRows[k] rows new to the index.
  db::Statement& insert_rows(db::Connection& conn, std::size_t k);
  db::Statement& row_inserted(db::Connection& conn);
  db::Statement& inaccessible(db::Connection& conn);
  db::Statement& accessible(db::Connection& conn);
  db::Statement& mount_point(db::Connection& conn);

 private:
  db::DbMutex& db_;
  std::optional<db::Statement> upsert_rows_[std::size(kUpsertStatementRows)];
  std::optional<db::Statement> insert_rows_[std::size(kInsertStatementRows)];
  std::optional<db::Statement> row_inserted_, inaccessible_, accessible_, mount_point_;
};

// Writes the new and changed rows of one or more scans, with the other writes those scans
// owe, in shared transactions of at most kScanBatchSize rows. Only new and changed rows
// are written: an unchanged rescan writes nothing, and a row keeps its indexed_at (the
// time of its last change). A changed row keeps its id; a new one gets a time-ordered id
// so that one batch fills neighbouring index pages.
//
// A commit writes every page its transaction touched, and most jobs of an archive are
// small: a commit per job would write the same index pages (and pay SQLite's clean-up of
// its page cache) once for each job. A write queued with then() runs in the transaction
// that holds the last row queued before it, or in a later one. The rows refer to the walks
// and job rows they came from, which must outlive write_all(). Every call throws the
// database error of its batch (rolled back; the batches before it stay committed).
class ScanWriter {
 public:
  ScanWriter(db::DbMutex& db, ScanStatements& statements) : db_(db), statements_(statements) {}
  ScanWriter(const ScanWriter&) = delete;
  ScanWriter& operator=(const ScanWriter&) = delete;

  // Queues the walk's files to write for the job.
  void add(const std::string& wedding_id, const FolderWalk& walk);
  // Queues a write for the transaction of the last row queued before it (or a later one).
  void then(std::function<void(db::Connection&)> write);

  // Writes whole batches while that many rows wait.
  void write_full_batches();
  // Writes everything that waits.
  void write_all();

 private:
  struct Row {
    const std::string* wedding_id;
    const PendingFile* file;
  };
  struct Later {
    std::size_t after;  // rows queued before it
    std::function<void(db::Connection&)> write;
  };

  void run_later(db::Connection& conn, std::size_t written);
  void write_batch(std::size_t count);
  void bind_row(db::Statement& st, int first, std::size_t start, std::size_t i) const;
  void upsert(db::Connection& conn, std::size_t start, std::size_t from, std::size_t to);
  void insert_new(db::Connection& conn, db::TriggerSwitch& triggers, std::size_t start, std::size_t from,
                  std::size_t to);

  db::DbMutex& db_;
  ScanStatements& statements_;
  std::vector<Row> rows_;
  std::size_t written_ = 0;  // rows_[0, this) are committed
  // Whether the index has no trigger but the figure triggers (read at the first batch):
  // else every row is upserted with the triggers on.
  std::optional<bool> own_triggers_;
  // The ids and the time stamp of the batch being written, bound without copies.
  std::vector<std::string_view> ids_;
  std::string now_;
  std::deque<Later> later_;
};

}  // namespace vellano::scanner
