#include "verification/sessions.h"

#include "db/time.h"
#include "support/uuid.h"

namespace vellano::verification {

void add_message(db::Connection& conn, const std::string& session_id, const std::string& direction,
                 const std::string& content) {
  conn.execute("INSERT INTO messages (id, session_id, direction, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
               support::new_uuid_v4(), session_id, direction, content, db::now_iso());
}

}  // namespace vellano::verification
