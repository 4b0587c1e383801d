// One entry of the activity history as the front end reads it, with its job's label, and
// its JSON form (db/record_fields.h: keys in field order, an optional without a value as
// null). Pure; any thread.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vellano::activity {

struct ActivityEntry {
  std::string id;
  std::optional<std::string> wedding_id;
  std::optional<std::string> delivery_id;
  std::string event_type;
  std::string message;
  std::string created_at;
  std::optional<std::string> wedding_label;
};

nlohmann::ordered_json to_json(const ActivityEntry& v);

}  // namespace vellano::activity
