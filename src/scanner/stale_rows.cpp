#include "scanner/stale_rows.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include <sqlite3.h>

#include "platform/fs.h"
#include "scanner/file_index.h"
#include "scanner/scan.h"
#include "support/log.h"

namespace vellano::scanner {

namespace {

using Row = ScanCoverage::Row;

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool within_any(const std::string& path, const std::vector<std::string>& folders) {
  for (const auto& f : folders) {
    if (platform::fs::path_within(path, f)) return true;
  }
  return false;
}

// The job's rows the walk did not see: those the scan handed over, or else those read
// now under the mutex. None when the read fails.
std::optional<std::vector<Row>> candidate_rows(db::DbMutex& db, const std::string& wedding_id,
                                               const ScanCoverage& coverage) {
  if (coverage.unseen_rows) return *coverage.unseen_rows;
  std::vector<Row> candidates;
  try {
    auto guard = db.lock();
    auto st = guard->prepare("SELECT id, full_path, indexed_at FROM file_index WHERE wedding_id = ?1");
    st.bind(1, wedding_id);
    while (st.step()) {
      try {
        std::string path = st.text(1);
        // What the walk saw is there; only the rest is looked up on disk.
        if (coverage.seen.count(path)) continue;
        candidates.push_back(Row{st.text(0), std::move(path), st.opt_text(2)});
      } catch (const db::SqliteError&) {
        // A row with a missing id or path cannot be checked; it is left alone.
      }
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return candidates;
}

// The candidates whose file the disk says is gone, without the mutex, in id order: the
// deletes then meet the table and its indexes page after page (new ids are time-ordered)
// instead of at random.
std::vector<const Row*> gone_rows(const std::vector<Row>& candidates, const ScanCoverage& coverage) {
  std::unordered_map<std::string, bool> folder_exists;
  std::vector<const Row*> gone;
  for (const auto& row : candidates) {
    if (within_any(row.path, coverage.protected_folders)) continue;
    // A path that now names a folder or a link no longer holds the indexed file.
    if (platform::fs::probe_regular(row.path) != platform::fs::Presence::absent) continue;
    // A missing file whose folder is missing too may sit on a disk that is not mounted;
    // inside a root this scan read, the folder is really gone.
    if (!within_any(row.path, coverage.read_roots)) {
      std::string parent = parent_of(row.path);
      auto it = folder_exists.find(parent);
      if (it == folder_exists.end()) {
        it = folder_exists.emplace(parent, platform::fs::is_directory(parent)).first;
      }
      if (!it->second) continue;
    }
    gone.push_back(&row);
  }
  std::sort(gone.begin(), gone.end(), [](const Row* a, const Row* b) { return a->id < b->id; });
  return gone;
}

// Deletes the gone rows in one transaction (a commit per row would flush the journal once
// for every file), kFileIndexDeleteRows rows per statement and the rest one by one. A
// row that a scan running at the same time refreshed since it was read stays: its time
// stamp tells. A group that fails is deleted row by row, so one bad row costs only
// itself. Where the index has no trigger but the figure triggers, the groups are deleted
// with the triggers off and their rows' figures taken from the jobs once per job, not
// once per row. Returns how many were deleted; 0 when the transaction fails.
std::size_t delete_gone_rows(db::DbMutex& db, const std::vector<const Row*>& gone) {
  std::size_t removed = 0;
  try {
    auto guard = db.lock();
    db::Transaction tx(guard.conn());
    auto one = guard->prepare("DELETE FROM file_index WHERE id = ?1 AND full_path = ?2 AND indexed_at IS ?3");
    auto delete_one = [&](const Row& row) {
      try {
        one.bind_all(row.id, row.path, row.indexed_at);
        if (one.run() > 0) ++removed;
      } catch (const db::SqliteError&) {
      }
      one.reset();
    };
    constexpr std::size_t kDeleteRows = kFileIndexDeleteRows;
    std::size_t i = 0;
    if (gone.size() >= kDeleteRows) {
      static const std::string many = file_index_delete_rows(kDeleteRows);
      auto& conn = guard.conn();
      const bool own_triggers = db::migrations::index_triggers_are_own(conn);
      db::TriggerSwitch triggers(conn);
      std::map<std::string, db::JobFigures> taken;
      auto st = guard->prepare(many);
      for (; i + kDeleteRows <= gone.size(); i += kDeleteRows) {
        std::map<std::string, db::JobFigures> group;
        try {
          triggers.set(!own_triggers);
          for (std::size_t k = 0; k < kDeleteRows; ++k) {
            const Row& row = *gone[i + k];
            const int first = static_cast<int>(3 * k + 1);
            st.bind(first, row.id);
            st.bind(first + 1, row.path);
            st.bind(first + 2, row.indexed_at);
          }
          while (st.step()) {
            if (!own_triggers || st.is_null(0)) continue;
            group[st.text(0)].add(st.opt_text(1).value_or(""), st.opt_int64(2));
          }
          removed += static_cast<std::size_t>(sqlite3_changes64(conn.raw()));
          for (const auto& [job, f] : group) taken[job] += f;
        } catch (const db::SqliteError&) {
          st.reset();
          triggers.set(true);
          for (std::size_t k = 0; k < kDeleteRows; ++k) delete_one(*gone[i + k]);
        }
        st.reset();
      }
      triggers.set(true);
      for (const auto& [job, f] : taken) db::add_job_figures(conn, job, -f);
    }
    for (; i < gone.size(); ++i) delete_one(*gone[i]);
    tx.commit();
  } catch (const std::exception&) {
    removed = 0;
  }
  return removed;
}

}  // namespace

std::size_t remove_stale_file_index(db::DbMutex& db, const std::string& wedding_id,
                                    const ScanCoverage& coverage) {
  const std::optional<std::vector<Row>> candidates = candidate_rows(db, wedding_id, coverage);
  if (!candidates) return 0;
  const std::vector<const Row*> gone = gone_rows(*candidates, coverage);
  if (gone.empty()) return 0;
  const std::size_t removed = delete_gone_rows(db, gone);
  if (removed > 0) {
    support::log_line("{} silinmiş/taşınmış dosya index'ten temizlendi (wedding_id={})", removed, wedding_id);
  }
  return removed;
}

}  // namespace vellano::scanner
