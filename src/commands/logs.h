// The front-end commands that list the two logs.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "activity/records.h"
#include "audit/records.h"
#include "commands/rows.h"
#include "db/database.h"

namespace vellano::commands {

// The rows of list_activity and list_audit.
CommandList log_rows();

}  // namespace vellano::commands

namespace vellano::commands::activity {

// Command `list_activity`: the newest `limit` entries of the activity history (100 when
// absent; negative gives every entry, 0 none). Takes the database mutex for the whole call,
// so the caller must not hold it. Throws the database error; the command layer answers
// with its outermost message.
std::vector<vellano::activity::ActivityEntry> list_activity(db::DbMutex& db,
                                                            std::optional<std::int64_t> limit);

}  // namespace vellano::commands::activity

namespace vellano::commands::audit {

// Command `list_audit`: the newest `limit` entries of the audit log (200 when absent; no
// bound otherwise). Takes the database mutex for the whole call. Throws the database error.
std::vector<vellano::audit::AuditEntry> list_audit(db::DbMutex& db, std::optional<std::int64_t> limit);

}  // namespace vellano::commands::audit
