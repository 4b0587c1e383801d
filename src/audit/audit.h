// The audit log: which action was taken on which record, for data protection.
// Callers hold the database mutex. Each entry names who acted: the studio, the customer
// or the program itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audit/records.h"
#include "db/connection.h"

namespace vellano::audit {

// Who acted. Stored as "photographer" (the studio's own acts), "customer" (a customer's
// download) or "system" (what the program does by itself: automatic deliveries,
// reminders).
enum class Actor { photographer, customer, system };

// The stored text of an actor.
const char* actor_text(Actor actor);

// Appends one entry. Throws the database error. wedding_id has no foreign key, so an
// entry may name a job that does not exist.
void log_audit(db::Connection& conn, const std::string& action,
               const std::optional<std::string>& wedding_id,
               const std::optional<std::string>& resource_id, const std::string& details,
               Actor actor = Actor::photographer);

// The newest `limit` entries, newest first, with their job label.
std::vector<AuditEntry> list_audit_log(db::Connection& conn, std::int64_t limit);

}  // namespace vellano::audit
