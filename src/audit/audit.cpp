/*
 * Writes audit entries to the audit_log table and reads them back with their job labels. Both
 * directions use fixed SQL with bound values, and the reader fills each record by column position.
 * Ids and times are made here at the moment of writing, so callers supply neither.
 */
#include "audit/audit.h"

#include "audit/records.h"
#include "db/time.h"
#include "support/uuid.h"
#include "wedding/label.h"

namespace vellano::audit {

namespace {

// The actor comes from the closed set of Actor, never from free text.
constexpr const char* kInsert =
    "INSERT INTO audit_log (id, actor, action, wedding_id, resource_id, details, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// Each entry with the label of its job (NULL when the row names no existing job).
const std::string& list_sql() {
  // Built once, on the first call. The left join keeps entries whose job is gone; an inner join
  // would drop them from the log.
  static const std::string sql = std::string("SELECT a.id, a.actor, a.action, a.wedding_id, a.resource_id, a.details, a.created_at, ") + wedding::kJobLabelSql +
                                " AS wedding_label FROM audit_log a LEFT JOIN weddings w ON w.id = a.wedding_id "
                                "ORDER BY a.created_at DESC LIMIT ?1";
  return sql;
}

}  // namespace

// There is no default case, and a value outside the enum would also come back as "photographer".
const char* actor_text(Actor actor) {
  switch (actor) {
    case Actor::customer:
      return "customer";
    case Actor::system:
      return "system";
    case Actor::photographer:
      break;
  }
  return "photographer";
}

void log_audit(db::Connection& conn, const std::string& action,
               const std::optional<std::string>& wedding_id,
               const std::optional<std::string>& resource_id, const std::string& details, Actor actor) {
  conn.execute(kInsert, support::new_uuid_v4(), std::string(actor_text(actor)), action, wedding_id, resource_id,
               details, db::now_iso());
}

// The column numbers follow the SELECT order in list_sql, so change both together. A limit of 0
// gives an empty list, and SQLite takes a negative one as no limit. Entries with equal times come
// in no fixed order.
std::vector<AuditEntry> list_audit_log(db::Connection& conn, std::int64_t limit) {
  auto st = conn.prepare(list_sql());
  st.bind(1, limit);
  std::vector<AuditEntry> out;
  while (st.step()) {
    AuditEntry e;
    e.id = st.text(0);
    e.actor = st.text(1);
    e.action = st.text(2);
    e.wedding_id = st.opt_text(3);
    e.resource_id = st.opt_text(4);
    e.details = st.text(5);
    e.created_at = st.text(6);
    e.wedding_label = st.opt_text(7);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vellano::audit
