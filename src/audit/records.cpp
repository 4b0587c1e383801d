/*
 * Turns an audit entry into JSON through a compile-time table that pairs each key with its member.
 */
#include "audit/records.h"

#include <tuple>

#include "db/record_fields.h"

namespace vellano::audit {

namespace {

using db::record_fields::field;

struct AuditEntryTable {
  using Record = AuditEntry;
  using R = AuditEntry;
  static constexpr const char* kName = "AuditEntry";
  // A member added to AuditEntry reaches the JSON only once it is listed here; moving a line moves
  // its key in the output.
  static constexpr auto kFields = std::make_tuple(
      field("id", &R::id), field("actor", &R::actor), field("action", &R::action),
      field("wedding_id", &R::wedding_id), field("resource_id", &R::resource_id), field("details", &R::details),
      field("created_at", &R::created_at), field("wedding_label", &R::wedding_label));
};

}  // namespace

nlohmann::ordered_json to_json(const AuditEntry& v) { return db::record_fields::write<AuditEntryTable>(v); }

}  // namespace vellano::audit
