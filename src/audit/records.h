// One entry of the audit log as the front end reads it, with its job's label, and its
// JSON form (db/record_fields.h: keys in field order, an optional without a value as
// null). Pure; any thread.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vellano::audit {

struct AuditEntry {
  std::string id;
  std::string actor;
  std::string action;
  std::optional<std::string> wedding_id;
  std::optional<std::string> resource_id;
  std::string details;
  std::string created_at;
  std::optional<std::string> wedding_label;
};

nlohmann::ordered_json to_json(const AuditEntry& v);

}  // namespace vellano::audit
