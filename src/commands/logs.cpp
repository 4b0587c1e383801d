/*
 * Answers the front end's requests for the activity history and the audit log. Each row passes its
 * optional limit to a function that locks the database, reads the entries and returns them as
 * records, which the row turns into JSON after the lock is released.
 */
#include "commands/logs.h"

#include "activity/activity.h"
#include "activity/records.h"
#include "audit/audit.h"
#include "audit/records.h"
#include "db/record_fields.h"

namespace vellano::commands::activity {

std::vector<vellano::activity::ActivityEntry> list_activity(db::DbMutex& db,
                                                            std::optional<std::int64_t> limit) {
  auto guard = db.lock();
  // Only an absent limit becomes 100; a limit of 0 or below is passed on unchanged.
  return vellano::activity::list_activity_log(guard.conn(), limit.value_or(100));
}

}  // namespace vellano::commands::activity

namespace vellano::commands::audit {

std::vector<vellano::audit::AuditEntry> list_audit(db::DbMutex& db, std::optional<std::int64_t> limit) {
  auto guard = db.lock();
  // The default differs from the activity list's: no limit asks for 200 entries, a limit of 5 for
  // 5.
  return vellano::audit::list_audit_log(guard.conn(), limit.value_or(200));
}

}  // namespace vellano::commands::audit

namespace vellano::commands {

CommandList log_rows() {
  using db::record_fields::to_json_list;
  using C = CommandContext;
  return {
      sync("list_activity", {key("limit", Kind::Integer, Optional)},
           [](C& c, const Args& a) { return to_json_list(activity::list_activity(*c.state.db, a.opt_i64("limit"))); }),
      sync("list_audit", {key("limit", Kind::Integer, Optional)},
           [](C& c, const Args& a) { return to_json_list(audit::list_audit(*c.state.db, a.opt_i64("limit"))); }),
  };
}

}  // namespace vellano::commands
