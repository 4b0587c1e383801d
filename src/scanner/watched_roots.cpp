/*
 * Keeps the stored job folders in step with the watched roots. Removing a root or applying the
 * scope rule follows one path: copy both tables under the mutex, decide on the copy with the mutex
 * free, then lock again, compare the tables with the copy and delete only if they still match. A
 * mismatch starts the round again with a fresh copy. The dry-run count uses the same copy and
 * decision but stops before the second lock. Adding a root checks the disk first and locks only
 * for the lookup and insert.
 */
#include "scanner/watched_roots.h"

#include <filesystem>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "db/folder_scope.h"
#include "db/time.h"
#include "platform/fs.h"
#include "scanner/paths.h"
#include "scanner/records.h"
#include "support/error.h"
#include "support/utf8.h"
#include "support/uuid.h"
#include "wedding/repository.h"

namespace vellano::scanner {

namespace {

// Equality covers all three fields, so a folder row handed to another job between the copy and the
// write counts as a change too.
struct FolderRow {
  std::string id;
  std::string wedding_id;
  std::string path;
  bool operator==(const FolderRow&) const = default;
};

// Compares by position, so the same roots in a different order count as different. added_at is not
// compared itself; it matters only through the order it gives the list.
bool same_roots(const std::vector<WatchedRoot>& a, const std::vector<WatchedRoot>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].path != b[i].path) return false;
  }
  return true;
}

// Every readable folder row, in rowid order (unreadable rows are skipped, as the scope
// rule has always done).
std::vector<FolderRow> read_folders(db::Connection& conn) {
  std::vector<FolderRow> out;
  auto st = conn.prepare("SELECT id, wedding_id, path FROM wedding_folders ORDER BY rowid");
  while (st.step()) {
    try {
      out.push_back(FolderRow{st.text(0), st.text(1), st.text(2)});
    } catch (const std::exception&) {
    }
  }
  return out;
}

// The decisions hand out pointers into these vectors, so a snapshot must outlive them and stay
// unmodified until the deletes are done.
struct Snapshot {
  std::vector<WatchedRoot> roots;
  std::vector<FolderRow> folders;
};

// Both lists are read in one hold of the mutex, so they describe the same moment; the guard
// releases it on return.
Snapshot read_snapshot(db::DbMutex& db) {
  auto guard = db.lock();
  Snapshot s;
  s.roots = list_watched_roots(guard.conn());
  s.folders = read_folders(guard.conn());
  return s;
}

bool unchanged(db::Connection& conn, const Snapshot& s) {
  return same_roots(list_watched_roots(conn), s.roots) && read_folders(conn) == s.folders;
}

// The folders of the snapshot that lie under none of the roots.
std::vector<const FolderRow*> outside_every_root(const Snapshot& s) {
  std::vector<const FolderRow*> out;
  // Without this, an empty root list would put every folder outside and count_outside_scope would
  // report them all.
  if (s.roots.empty()) return out;
  CanonicalCache cache;
  for (const auto& f : s.folders) {
    bool under = false;
    for (const auto& r : s.roots) {
      if (folder_path_under_root(f.path, r.path, cache)) {
        under = true;
        break;
      }
    }
    if (!under) out.push_back(&f);
  }
  return out;
}

// Deletes the folder rows and then each of their jobs left without a folder. Runs inside
// the caller's transaction.
ScopeCounts delete_folders_and_emptied_jobs(db::Connection& conn, const std::vector<const FolderRow*>& folders) {
  ScopeCounts counts;
  // A set, so a job that loses several folders is checked and deleted once.
  std::set<std::string> jobs;
  for (const FolderRow* f : folders) {
    counts.folders += static_cast<std::uint64_t>(conn.execute("DELETE FROM wedding_folders WHERE id = ?1", f->id));
    jobs.insert(f->wedding_id);
  }
  for (const auto& job : jobs) {
    // Counted after all the folder deletes: a job with 3 folders that loses 2 still has 1 and
    // stays, while one that loses all 3 goes.
    auto left = conn.query_row("SELECT COUNT(*) FROM wedding_folders WHERE wedding_id = ?1",
                               [](db::Statement& s) { return s.int64(0); }, job);
    if (left == 0) {
      wedding::repository::delete_wedding(conn, job);
      ++counts.jobs;
    }
  }
  return counts;
}

}  // namespace

const std::string& CanonicalCache::get(const std::string& path) {
  auto it = map_.find(path);
  if (it != map_.end()) return it->second;
  // References into an unordered_map survive later inserts, so a caller may hold one result while
  // asking for another.
  return map_.emplace(path, auto_import::canonical_folder_path(path)).first->second;
}

bool folder_path_under_root(const std::string& folder, const std::string& root, CanonicalCache& cache) {
  const std::string& f = cache.get(folder);
  // Copied because the slashes are edited below; the cached text must stay as it was for the next
  // folder.
  std::string r = cache.get(root);
  if (f == r) return true;
  while (!r.empty() && r.back() == '/') r.pop_back();
  // The closing slash keeps the match on whole names: root "/a/b" becomes "/a/b/", which "/a/b/c"
  // begins with and "/a/bc" does not. A root of "/" is stripped to nothing and becomes "/" again.
  r.push_back('/');
  return f.compare(0, r.size(), r) == 0;
}

bool folder_path_under_root(const std::string& folder, const std::string& root) {
  CanonicalCache cache;
  return folder_path_under_root(folder, root, cache);
}

std::string missing_folder_text(const std::string& path) {
  // Something exists at the path but the caller found it is no directory, so the advice differs
  // from that for a missing folder.
  if (platform::fs::stat_path(path)) {
    return fmt::format("«{}» bir klasör değil. Dosyaların bulunduğu klasörü seçin; hiçbir şey kaydedilmedi.",
                       support::valid_utf8(path));
  }
  return fmt::format("«{}» klasörü bulunamadı. Diskin takılı olduğunu ve klasörün adını kontrol edin; hiçbir şey "
                     "kaydedilmedi.",
                     support::valid_utf8(path));
}

WatchedRoot add_watched_root(db::DbMutex& db, const std::string& path) {
  // The cheap tests come first, so an empty or relative path is refused before the disk is
  // touched. The lexical test catches forms such as "/a/.."; the canonical one catches a link that
  // leads to "/".
  if (path.empty() || path.front() != '/' ||
      std::filesystem::path(path).lexically_normal() == std::filesystem::path("/") ||
      auto_import::canonical_folder_path(path) == "/") {
    throw support::Error(kRootRefusedText);
  }
  if (!platform::fs::is_directory(path)) throw support::Error(missing_folder_text(path));
  WatchedRoot root;
  {
    auto guard = db.lock();
    for (auto& r : list_watched_roots(guard.conn())) {
      // Compared as plain text, so "/a" and "/a/" are two roots. Returning here also skips the
      // change notice, since nothing was written.
      if (r.path == path) return r;
    }
    root = WatchedRoot{support::new_uuid_v4(), path, db::now_iso()};
    guard->execute("INSERT INTO watched_roots (id, path, added_at) VALUES (?1,?2,?3)", root.id, root.path,
                   root.added_at);
  }
  db::folder_scope_changed();
  return root;
}

std::vector<WatchedRoot> list_watched_roots(db::Connection& conn) {
  std::vector<WatchedRoot> out;
  auto st = conn.prepare("SELECT id, path, added_at FROM watched_roots ORDER BY added_at DESC");
  while (st.step()) out.push_back(WatchedRoot{st.text(0), st.text(1), st.text(2)});
  return out;
}

nlohmann::ordered_json to_json(const RootRemovalResult& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["removed_projects"] = r.removed_projects;
  o["removed_folders"] = r.removed_folders;
  return o;
}

RootRemovalResult remove_watched_root(db::DbMutex& db, const std::string& root_id) {
  for (;;) {
    Snapshot s = read_snapshot(db);
    const WatchedRoot* root = nullptr;
    for (const auto& r : s.roots) {
      // Points into the snapshot, not the table, so it stays valid while the mutex is free.
      if (r.id == root_id) root = &r;
    }
    if (!root) throw support::Error(kRootNotFoundText);

    std::vector<const FolderRow*> under;
    CanonicalCache cache;
    for (const auto& f : s.folders) {
      if (folder_path_under_root(f.path, root->path, cache)) under.push_back(&f);
    }

    auto guard = db.lock();
    db::Transaction tx(guard.conn());
    // Checked inside the same hold and transaction as the deletes, so nothing using this mutex can
    // slip in between. On a retry the transaction is destroyed uncommitted before the guard, which
    // was declared first, lets go of the mutex.
    if (!unchanged(guard.conn(), s)) continue;
    ScopeCounts c = delete_folders_and_emptied_jobs(guard.conn(), under);
    guard->execute("DELETE FROM watched_roots WHERE id = ?1", root_id);
    tx.commit();
    // Released by hand so that the notice goes out after the commit and without the mutex held.
    guard.unlock();
    db::folder_scope_changed();
    return RootRemovalResult{c.jobs, c.folders};
  }
}

ScopeCounts sync_watched_scope(db::DbMutex& db) {
  for (;;) {
    Snapshot s = read_snapshot(db);
    if (s.roots.empty()) return {};
    auto outside = outside_every_root(s);
    // Nothing to delete means no transaction and no change notice.
    if (outside.empty()) return {};

    auto guard = db.lock();
    db::Transaction tx(guard.conn());
    if (!unchanged(guard.conn(), s)) continue;
    ScopeCounts c = delete_folders_and_emptied_jobs(guard.conn(), outside);
    tx.commit();
    guard.unlock();
    db::folder_scope_changed();
    return c;
  }
}

// Works out the result in memory from a single snapshot that is not checked again, so the figures
// can be out of date by the time they are used.
ScopeCounts count_outside_scope(db::DbMutex& db) {
  Snapshot s = read_snapshot(db);
  auto outside = outside_every_root(s);
  ScopeCounts c;
  c.folders = outside.size();
  std::unordered_map<std::string, std::int64_t> left;
  for (const auto& f : s.folders) ++left[f.wedding_id];
  std::set<std::string> touched;
  for (const FolderRow* f : outside) {
    // Mirrors the deletes: a job with 2 folders, both outside, goes from 2 to 0 and is counted;
    // with 1 outside it stops at 1 and is not.
    --left[f->wedding_id];
    touched.insert(f->wedding_id);
  }
  for (const auto& job : touched) {
    if (left[job] == 0) ++c.jobs;
  }
  return c;
}

std::vector<std::string> all_watch_paths(db::Connection& conn) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  // Duplicates are dropped by exact text, without canonicalising, so this touches no disk while
  // the caller holds the mutex.
  auto add = [&](std::string p) {
    if (seen.insert(p).second) out.push_back(std::move(p));
  };
  // The two queries are guarded separately, so a failure among the roots still lets the job
  // folders through.
  try {
    for (auto& r : list_watched_roots(conn)) add(std::move(r.path));
  } catch (const std::exception&) {
  }
  try {
    auto st = conn.prepare("SELECT path FROM wedding_folders");
    while (st.step()) {
      // An unreadable row costs only its own path; the outer handler would end the whole loop.
      try {
        add(st.text(0));
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  return out;
}

}  // namespace vellano::scanner
