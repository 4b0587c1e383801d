// The activity history: what happened to jobs and deliveries, in words for the studio.
// Callers hold the database mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "activity/records.h"
#include "db/connection.h"

namespace vellano::activity {

// Appends one entry (new id, now_iso stamp). Throws the database error; a wedding_id that
// names no job breaks the foreign key and fails.
void log_activity(db::Connection& conn, const std::optional<std::string>& wedding_id,
                  const std::optional<std::string>& delivery_id, const std::string& event_type,
                  const std::string& message);

// The newest `limit` entries, newest first, with their job label. A negative limit gives
// every entry, 0 none.
std::vector<ActivityEntry> list_activity_log(db::Connection& conn, std::int64_t limit);

}  // namespace vellano::activity
