// What the list reports show, read from the database in one lock period.
//
// The reader takes the database mutex itself, reads everything the report needs (one
// consistent snapshot), and releases it before the caller builds, renders or writes
// anything: so the caller must not hold the mutex.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "activity/records.h"
#include "audit/records.h"
#include "branding/presets.h"
#include "db/connection.h"
#include "db/database.h"
#include "delivery/records.h"
#include "wedding/records.h"

namespace vellano::reports {

enum class ReportType { weddings, deliveries, audit, activity };

// The audit and activity reports show at most this many entries (the deliveries report
// shows the 200 newest deliveries, as delivery::list_deliveries gives them).
inline constexpr std::size_t kLogLimit = 5000;

// "weddings", "deliveries", "audit" or "activity", compared whole and with case; else none.
std::optional<ReportType> parse_report_type(std::string_view text);

// The error of a report type that is none of the four: "Bilinmeyen rapor türü: {text}".
[[noreturn]] void throw_unknown_type(std::string_view text);

struct ListData {
  ReportType type = ReportType::weddings;
  branding::PresetLabels labels{};
  std::vector<wedding::Wedding> weddings;   // weddings report, and the labels of deliveries
  std::vector<delivery::Delivery> deliveries;
  std::vector<audit::AuditEntry> audit;
  std::vector<activity::ActivityEntry> activity;

  // For the deliveries report: the job label of a delivery's job id, or the id itself
  // when no job has it.
  std::string job_label(const std::string& wedding_id) const;
  std::unordered_map<std::string, std::string> labels_by_id;
};

// Reads the records of one report and the active preset's vocabulary (the one setting
// `workspace_preset`, never a secret, so a locked keyring fails nothing). Takes and
// releases the database mutex. Throws the database error unchanged.
ListData read_list_data(db::DbMutex& db, ReportType type);

}  // namespace vellano::reports
