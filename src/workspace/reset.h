// The workspace reset that a change of workspace preset sets off: the studio's records
// of the old kind of business go, the installation's own settings stay.
#pragma once

#include <filesystem>

#include "db/connection.h"

namespace vellano::workspace {

// Deletes every row of the job, file, delivery, conversation, log, assistant and
// processed-mail tables (children before the rows they refer to) and the setting
// `assistant_active_thread_id`. Every other setting stays, `onboarding_complete`, the
// secrets and the profile picture among them. Opens no transaction of its own: the
// caller runs it inside one. The caller holds the database mutex. Moves the folder-scope
// generation (the roots and job folders are gone). Throws the database error.
void reset_workspace_tables(db::Connection& conn);

// The delivery package cache: "deliveries" in the data folder.
std::filesystem::path delivery_cache_dir();

// Removes the delivery package cache with everything in it. Errors are ignored. Takes
// no lock; must not run under the database mutex (it walks a folder).
void clear_delivery_cache();

}  // namespace vellano::workspace
