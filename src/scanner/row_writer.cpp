#include "scanner/row_writer.h"

#include <algorithm>
#include <utility>

#include "db/time.h"
#include "scanner/file_index.h"
#include "support/uuid.h"

namespace vellano::scanner {

namespace {

constexpr const auto& kStatementRows = kUpsertStatementRows;
constexpr const auto& kInsertRows = kInsertStatementRows;

// The statement text for each row count.
template <std::size_t N>
std::vector<std::string> texts_of(const std::size_t (&counts)[N], std::string (*build)(std::size_t)) {
  std::vector<std::string> out;
  for (std::size_t rows : counts) out.push_back(build(rows));
  return out;
}

db::Statement& get(db::Connection& conn, std::optional<db::Statement>& slot, const char* sql) {
  if (!slot) slot.emplace(conn.prepare(sql));
  slot->reset();
  return *slot;
}

}  // namespace

ScanStatements::~ScanStatements() {
  auto guard = db_.lock();
  for (auto& st : upsert_rows_) st.reset();
  for (auto& st : insert_rows_) st.reset();
  row_inserted_.reset();
  inaccessible_.reset();
  accessible_.reset();
  mount_point_.reset();
}

db::Statement& ScanStatements::upsert_rows(db::Connection& conn, std::size_t k) {
  static const std::vector<std::string> texts = texts_of(kStatementRows, file_index_upsert_rows);
  return get(conn, upsert_rows_[k], texts[k].c_str());
}

db::Statement& ScanStatements::insert_rows(db::Connection& conn, std::size_t k) {
  static const std::vector<std::string> texts = texts_of(kInsertRows, file_index_insert_new_rows);
  return get(conn, insert_rows_[k], texts[k].c_str());
}

db::Statement& ScanStatements::row_inserted(db::Connection& conn) {
  return get(conn, row_inserted_, "SELECT 1 FROM file_index WHERE id = ?1 AND full_path = ?2");
}

db::Statement& ScanStatements::inaccessible(db::Connection& conn) {
  return get(conn, inaccessible_, "UPDATE wedding_folders SET accessible = 0 WHERE id = ?1");
}

db::Statement& ScanStatements::accessible(db::Connection& conn) {
  return get(conn, accessible_, "UPDATE wedding_folders SET accessible = 1, last_scan = ?2 WHERE id = ?1");
}

db::Statement& ScanStatements::mount_point(db::Connection& conn) {
  return get(conn, mount_point_, "UPDATE wedding_folders SET mount_point = ?2 WHERE id = ?1");
}

void ScanWriter::add(const std::string& wedding_id, const FolderWalk& walk) {
  for (const auto& f : walk.files) rows_.push_back(Row{&wedding_id, &f});
}

void ScanWriter::then(std::function<void(db::Connection&)> write) {
  later_.push_back(Later{rows_.size(), std::move(write)});
}

void ScanWriter::write_full_batches() {
  while (rows_.size() - written_ >= kScanBatchSize) write_batch(kScanBatchSize);
}

void ScanWriter::write_all() {
  do {
    write_batch(std::min(kScanBatchSize, rows_.size() - written_));
  } while (written_ < rows_.size());
  rows_.clear();
  written_ = 0;
}

void ScanWriter::run_later(db::Connection& conn, std::size_t written) {
  while (!later_.empty() && later_.front().after <= written) {
    later_.front().write(conn);
    later_.pop_front();
  }
}

void ScanWriter::write_batch(std::size_t count) {
  if (count == 0 && later_.empty()) return;
  const std::size_t start = written_;
  const std::size_t end = start + count;
  // Made before the mutex is taken: other commands wait only for the statements.
  std::size_t fresh = 0;
  for (std::size_t i = start; i < end; ++i) fresh += rows_[i].file->row == nullptr ? 1 : 0;
  std::vector<std::string> new_ids = support::new_uuids_v7(fresh);
  ids_.clear();
  ids_.reserve(count);
  for (std::size_t i = start, k = 0; i < end; ++i) {
    // Possibly another job's row for a file that moved here: the upsert keeps that id.
    const IndexedFile* row = rows_[i].file->row;
    ids_.push_back(row != nullptr ? std::string_view(row->id) : std::string_view(new_ids[k++]));
  }
  now_ = db::now_iso();
  auto guard = db_.lock();
  auto& conn = guard.conn();
  db::Transaction tx(conn);
  run_later(conn, start);
  if (!own_triggers_) own_triggers_ = db::migrations::index_triggers_are_own(conn);
  // In the rows' order, so that of two jobs writing one path the later still wins: runs
  // of rows new to the job are inserted, runs of its changed rows upserted.
  db::TriggerSwitch triggers(conn);
  for (std::size_t i = start; i < end;) {
    const bool fresh_run = rows_[i].file->row == nullptr;
    std::size_t j = i + 1;
    while (j < end && (rows_[j].file->row == nullptr) == fresh_run) ++j;
    if (fresh_run && *own_triggers_) {
      insert_new(conn, triggers, start, i, j);
    } else {
      triggers.set(true);
      upsert(conn, start, i, j);
    }
    i = j;
  }
  triggers.set(true);
  run_later(conn, end);
  tx.commit();
  written_ = end;
}

// Binds row i (of the batch from start) as the values from first on.
void ScanWriter::bind_row(db::Statement& st, int first, std::size_t start, std::size_t i) const {
  const PendingFile& f = *rows_[i].file;
  st.bind_static(first, ids_[i - start]);
  st.bind_static(first + 1, *rows_[i].wedding_id);
  st.bind_static(first + 2, f.full_path);
  st.bind_static(first + 3, f.filename);
  st.bind_static(first + 4, f.extension);
  st.bind(first + 5, static_cast<std::int64_t>(f.size));
  st.bind_static(first + 6, f.file_type);
  st.bind_static(first + 7, now_);
  st.bind(first + 8, f.mtime_ns);
}

// Upserts rows [from, to) in statements of kStatementRows rows. Triggers are on: they
// move the figures of a row that changed or changed jobs.
void ScanWriter::upsert(db::Connection& conn, std::size_t start, std::size_t from, std::size_t to) {
  std::size_t i = from;
  for (std::size_t k = 0; k < std::size(kStatementRows); ++k) {
    const std::size_t rows = kStatementRows[k];
    for (; i + rows <= to; i += rows) {
      auto& st = statements_.upsert_rows(conn, k);
      for (std::size_t r = 0; r < rows; ++r) bind_row(st, static_cast<int>(9 * r + 1), start, i + r);
      st.run();
      st.reset();
    }
  }
}

// Inserts rows [from, to), none of which the job's index held, with the triggers off
// (the index has no trigger but the figure triggers), and adds their figures to their
// jobs itself: one figure write per job instead of one per row. A row the index already
// holds under that path (another job's file, or one written since the job was read) is
// not inserted: it is upserted with the triggers on, right after its statement, as the
// upsert would have written it.
void ScanWriter::insert_new(db::Connection& conn, db::TriggerSwitch& triggers, std::size_t start, std::size_t from,
                            std::size_t to) {
  std::vector<std::pair<const std::string*, db::JobFigures>> figures;
  auto count = [&](std::size_t i) {
    const Row& row = rows_[i];
    if (figures.empty() || *figures.back().first != *row.wedding_id) {
      figures.emplace_back(row.wedding_id, db::JobFigures{});
    }
    figures.back().second.add(row.file->file_type, static_cast<std::int64_t>(row.file->size));
  };
  std::vector<std::size_t> refused;
  std::size_t i = from;
  for (std::size_t k = 0; k < std::size(kInsertRows); ++k) {
    const std::size_t rows = kInsertRows[k];
    for (; i + rows <= to; i += rows) {
      triggers.set(false);
      auto& st = statements_.insert_rows(conn, k);
      for (std::size_t r = 0; r < rows; ++r) bind_row(st, static_cast<int>(9 * r + 1), start, i + r);
      const auto inserted = static_cast<std::size_t>(st.run());
      st.reset();
      if (inserted == rows) {
        for (std::size_t r = 0; r < rows; ++r) count(i + r);
        continue;
      }
      refused.clear();
      for (std::size_t r = 0; r < rows; ++r) {
        auto& probe = statements_.row_inserted(conn);
        probe.bind_static(1, ids_[i + r - start]);
        probe.bind_static(2, rows_[i + r].file->full_path);
        const bool ours = probe.step();
        probe.reset();
        if (ours) {
          count(i + r);
        } else {
          refused.push_back(i + r);
        }
      }
      triggers.set(true);
      for (std::size_t r : refused) upsert(conn, start, r, r + 1);
    }
  }
  triggers.set(true);
  for (const auto& [wedding_id, f] : figures) db::add_job_figures(conn, *wedding_id, f);
}

}  // namespace vellano::scanner
