// The program's own temporaries, removed at start-up, before any service could be
// writing one: what a kill or a power cut left in the middle of an operation.
#pragma once

#include <cstddef>
#include <filesystem>

#include "db/connection.h"

namespace vellano::backup {

// Removes from the data folder: the export's database snapshots ".vellano-export-*", the
// restore's unfinished safety copies ".vellano-pre-restore-*" and its "restore_tmp"
// folder, the secret file's temporaries ".secrets*.tmp-*", and every temporary that a
// note of platform/pending_temps.h names (an export's temporary beside the user's
// destination). Finished safety copies "*.pre-restore-*.bak" are kept: they are the way
// back from a wrong restore. Returns how many entries were removed. Never throws;
// failures are logged. Touches the disk only; must run before the services start.
std::size_t remove_leftovers(const std::filesystem::path& data_dir);

// Removes the secret store's items of every generation the database does not name (a
// settings save cut off before or after its commit). Never throws; a failure is logged
// and the items stay for the next start. Caller holds the database mutex (or runs before
// it exists).
void remove_stale_secrets(db::Connection& conn);

}  // namespace vellano::backup
