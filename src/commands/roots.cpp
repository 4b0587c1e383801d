/*
 * Connects the watched-root and library-wide scan commands to the scanner library. Each row reads
 * its arguments, calls a thin wrapper here and turns the result into JSON; the quick ones run
 * synchronously and the three full passes as long work. The wrappers add what the library calls
 * leave to them: telling the watcher about a new root, locking for a plain connection query, and
 * dropping gallery packages once jobs have been deleted.
 */
#include "commands/roots.h"

#include "db/record_fields.h"
#include "delivery/packaging.h"
#include "scanner/disks.h"
#include "scanner/records.h"
#include "scanner/scan.h"

namespace vellano::commands {

namespace scanner {

namespace lib = ::vellano::scanner;

std::vector<vellano::scanner::DiskStatus> get_disk_status(db::DbMutex& db) { return lib::get_disk_status(db); }

vellano::scanner::WatchedRoot add_watched_root(state::AppState& state, const std::string& path) {
  // Stored before the watcher hears of it: if the library call throws, no path is sent for a root
  // that was not saved.
  auto root = lib::add_watched_root(*state.db, path);
  state.watch_sender.send(path);
  return root;
}

std::vector<vellano::scanner::WatchedRoot> list_watched_roots(db::DbMutex& db) {
  // This library call takes a connection instead of the mutex, so the lock is taken here and held
  // until the list has been built.
  auto guard = db.lock();
  return lib::list_watched_roots(guard.conn());
}

namespace {

// Jobs deleted with their folders take their kept gallery packages with them.
void drop_packages_of_deleted_jobs(db::DbMutex& db, std::uint64_t deleted_jobs) {
  // A count of zero skips the package clean-up, so removing a root that held no jobs leaves the
  // kept packages alone.
  if (deleted_jobs > 0) delivery::cleanup_gallery_packages(db, delivery::CleanupMode::before_new_zip);
}

}  // namespace

lib::RootRemovalResult remove_watched_root(db::DbMutex& db, const std::string& id) {
  auto result = lib::remove_watched_root(db, id);
  // Runs after the removal has returned, since the clean-up takes the mutex itself; if the removal
  // throws, no package is touched.
  drop_packages_of_deleted_jobs(db, result.removed_projects);
  return result;
}

std::uint64_t purge_detached_projects(db::DbMutex& db) {
  const auto jobs = lib::sync_watched_scope(db).jobs;
  drop_packages_of_deleted_jobs(db, jobs);
  return jobs;
}

std::vector<vellano::scanner::ScanResult> scan_all_folders(db::DbMutex& db) {
  std::vector<vellano::scanner::ScanResult> out;
  // Results come back in the order of the ids, with an empty entry for a failed scan: three jobs
  // whose second scan fails give two results, first and third. Reading the ids is not guarded, so
  // its error ends the command.
  for (auto& r : lib::scan_weddings(db, lib::all_wedding_ids(db))) {
    if (r) out.push_back(std::move(*r));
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

CommandList root_rows() {
  using db::record_fields::to_json_list;
  using C = CommandContext;
  namespace lib = ::vellano::scanner;
  return {
      sync("get_disk_status", {}, [](C& c, const Args&) { return to_json_list(scanner::get_disk_status(*c.state.db)); }),
      sync("add_watched_root", {key("path", Kind::Text, Required)},
           [](C& c, const Args& a) { return to_json(scanner::add_watched_root(c.state, a.text("path"))); }),
      sync("list_watched_roots", {},
           [](C& c, const Args&) { return to_json_list(scanner::list_watched_roots(*c.state.db)); }),
      sync("remove_watched_root", {key("id", Kind::Text, Required)},
           [](C& c, const Args& a) { return lib::to_json(scanner::remove_watched_root(*c.state.db, a.text("id"))); }),
      sync("purge_detached_projects", {},
           [](C& c, const Args&) { return nlohmann::ordered_json(scanner::purge_detached_projects(*c.state.db)); }),
      long_running("scan_all_folders", "Tarama iptal: {}", {},
                   [](const Args&) -> LongWork {
                     // Nothing is captured because there are no arguments; the database comes from
                     // the context given to the work when it runs.
                     return [](C& c) { return to_json_list(scanner::scan_all_folders(*c.state.db)); };
                   }),
      long_running("discover_weddings_from_folders", "Keşif iptal: {}", {},
                   [](const Args&) -> LongWork {
                     return [](C& c) {
                       return lib::auto_import::to_json(scanner::discover_weddings_from_folders(*c.state.db));
                     };
                   }),
      long_running("bulk_scan_weddings", "İşlem iptal: {}", {},
                   [](const Args&) -> LongWork {
                     return [](C& c) { return lib::auto_import::to_json(contact::bulk_scan_inner(*c.state.db)); };
                   }),
  };
}

}  // namespace vellano::commands
