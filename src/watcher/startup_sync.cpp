/*
 * Runs two start-up steps in order, a count that is only logged and then a discovery pass, each
 * behind its own handler so that a failed count does not hold back discovery.
 */
#include "watcher/startup_sync.h"

#include <memory>

#include "scanner/auto_import.h"
#include "scanner/watched_roots.h"
#include "support/fatal.h"
#include "support/log.h"

namespace vellano::watcher {

void run_startup_sync(db::DbMutex& db) {
  try {
    auto outside = scanner::count_outside_scope(db);
    // One count above zero is enough for the line; two zeros write nothing.
    if (outside.folders != 0 || outside.jobs != 0) {
      support::log_line("Başlangıç senkronu: {} klasör, {} proje izlenen klasörlerin dışında (silinmedi)",
                        outside.folders, outside.jobs);
    }
  } catch (const std::exception& e) {
    support::log_line("Başlangıç senkronu okunamadı: {}", e.what());
  }
  try {
    scanner::auto_import::auto_discover_weddings(db);
  } catch (const std::exception& e) {
    support::log_line("Başlangıç keşfi tamamlanamadı: {}", e.what());
  }
}


}  // namespace vellano::watcher
