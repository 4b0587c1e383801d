#include "commands/roots.h"

#include "scanner/disks.h"
#include "scanner/scan.h"

namespace vellano::commands {

namespace scanner {

namespace lib = ::vellano::scanner;

std::vector<db::models::DiskStatus> get_disk_status(db::DbMutex& db) { return lib::get_disk_status(db); }

db::models::WatchedRoot add_watched_root(app::AppState& state, const std::string& path) {
  auto root = lib::add_watched_root(*state.db, path);
  state.watch_sender.send(path);
  return root;
}

std::vector<db::models::WatchedRoot> list_watched_roots(db::DbMutex& db) {
  auto guard = db.lock();
  return lib::list_watched_roots(guard.conn());
}

lib::RootRemovalResult remove_watched_root(db::DbMutex& db, const std::string& id) {
  return lib::remove_watched_root(db, id);
}

std::uint64_t purge_detached_projects(db::DbMutex& db) { return lib::sync_watched_scope(db).jobs; }

std::vector<db::models::ScanResult> scan_all_folders(db::DbMutex& db) {
  std::vector<std::string> ids;
  {
    auto guard = db.lock();
    auto st = guard->prepare("SELECT id FROM weddings");
    while (st.step()) {
      try {
        ids.push_back(st.text(0));
      } catch (const std::exception&) {
      }
    }
  }
  std::vector<db::models::ScanResult> out;
  for (const auto& id : ids) {
    try {
      out.push_back(lib::scan_wedding(db, id));
    } catch (const std::exception&) {
    }
  }
  return out;
}

lib::auto_import::AutoImportResult discover_weddings_from_folders(db::DbMutex& db) {
  return lib::auto_import::auto_discover_weddings(db);
}

}  // namespace scanner

namespace contact {

::vellano::scanner::auto_import::BulkScanResult bulk_scan_inner(db::DbMutex& db) {
  return ::vellano::scanner::auto_import::bulk_scan(db);
}

}  // namespace contact

}  // namespace vellano::commands
