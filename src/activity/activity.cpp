/*
 * Appends rows to activity_log and reads them back over a connection the caller supplies. Writing
 * fills the six placeholders of one fixed INSERT; reading runs a query joined to weddings and
 * copies each row into an ActivityEntry by column position. Nothing is kept between calls except
 * the text of that query.
 */
#include "activity/activity.h"

#include "activity/records.h"
#include "db/time.h"
#include "support/uuid.h"
#include "wedding/label.h"

namespace vellano::activity {

namespace {

constexpr const char* kInsert =
    "INSERT INTO activity_log (id, wedding_id, delivery_id, event_type, message, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

// Each entry with the label of its job (NULL when the row names no existing job).
const std::string& list_sql() {
  // Built once, on the first call. The LEFT JOIN keeps entries without a job, which an inner join
  // would drop. list_activity_log reads these columns by index, 0 to 6, so a change of their order
  // must be made there too.
  static const std::string sql = std::string("SELECT a.id, a.wedding_id, a.delivery_id, a.event_type, a.message, a.created_at, ") + wedding::kJobLabelSql +
                                " AS wedding_label FROM activity_log a LEFT JOIN weddings w ON w.id = a.wedding_id "
                                "ORDER BY a.created_at DESC LIMIT ?1";
  return sql;
}

}  // namespace

void log_activity(db::Connection& conn, const std::optional<std::string>& wedding_id,
                  const std::optional<std::string>& delivery_id, const std::string& event_type,
                  const std::string& message) {
  conn.execute(kInsert, support::new_uuid_v4(), wedding_id, delivery_id, event_type, message,
               db::now_iso());
}

std::vector<ActivityEntry> list_activity_log(db::Connection& conn, std::int64_t limit) {
  auto st = conn.prepare(list_sql());
  st.bind(1, limit);
  std::vector<ActivityEntry> out;
  while (st.step()) {
    ActivityEntry e;
    e.id = st.text(0);
    e.wedding_id = st.opt_text(1);
    e.delivery_id = st.opt_text(2);
    e.event_type = st.text(3);
    e.message = st.text(4);
    e.created_at = st.text(5);
    e.wedding_label = st.opt_text(6);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vellano::activity
