/*
 * Turns an ActivityEntry into ordered JSON by handing a table of key names and member pointers to
 * the shared record writer.
 */
#include "activity/records.h"

#include <tuple>

#include "db/record_fields.h"

namespace vellano::activity {

namespace {

using db::record_fields::field;

struct ActivityEntryTable {
  using Record = ActivityEntry;
  using R = ActivityEntry;
  static constexpr const char* kName = "ActivityEntry";
  // A member added to ActivityEntry must also be listed here, or it stays out of the JSON.
  static constexpr auto kFields = std::make_tuple(
      field("id", &R::id), field("wedding_id", &R::wedding_id), field("delivery_id", &R::delivery_id),
      field("event_type", &R::event_type), field("message", &R::message), field("created_at", &R::created_at),
      field("wedding_label", &R::wedding_label));
};

}  // namespace

nlohmann::ordered_json to_json(const ActivityEntry& v) { return db::record_fields::write<ActivityEntryTable>(v); }

}  // namespace vellano::activity
