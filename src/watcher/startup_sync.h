// The start-up pass: once per run, reports the job folders that lie outside every
// watched root (without removing them: only `purge_detached_projects` removes) and then
// runs one discovery pass. Takes the database mutex only for its reads and the pass's
// own steps: the caller must not hold it.
#pragma once

#include "db/database.h"

namespace vellano::watcher {

// On the calling thread: when any folder or job lies outside the watched roots, writes
// "Başlangıç senkronu: {} klasör, {} proje izlenen klasörlerin dışında (silinmedi)";
// then one discovery pass. Errors are logged, never thrown.
void run_startup_sync(db::DbMutex& db);

}  // namespace vellano::watcher
