/*
 * Maps report names to ReportType and loads the rows one report needs into a ListData. Just the
 * vector of the requested type is filled; for deliveries the weddings are read too, turned into an
 * id-to-label map and dropped again. ListData::job_label then answers from that map.
 */
#include "reports/sources.h"

#include <fmt/format.h>

#include "activity/activity.h"
#include "audit/audit.h"
#include "delivery/records.h"
#include "reports/labels.h"
#include "settings/store.h"
#include "support/error.h"
#include "wedding/repository.h"

namespace vellano::reports {

std::optional<ReportType> parse_report_type(std::string_view text) {
  if (text == "weddings") return ReportType::weddings;
  if (text == "deliveries") return ReportType::deliveries;
  if (text == "audit") return ReportType::audit;
  if (text == "activity") return ReportType::activity;
  return std::nullopt;
}

void throw_unknown_type(std::string_view text) { throw support::Error(fmt::format("Bilinmeyen rapor türü: {}", text)); }

std::string ListData::job_label(const std::string& wedding_id) const {
  auto it = labels_by_id.find(wedding_id);
  return it == labels_by_id.end() ? wedding_id : it->second;
}

ListData read_list_data(db::DbMutex& db, ReportType type) {
  ListData data;
  data.type = type;
  {
    // The guard lives to the end of this inner block, so the label map below is built with the
    // mutex free.
    auto guard = db.lock();
    auto& conn = guard.conn();
    data.labels = branding::preset_labels(settings::store::get_setting(conn, "workspace_preset").value_or(""));
    switch (type) {
      case ReportType::audit:
        data.audit = audit::list_audit_log(conn, static_cast<std::int64_t>(kLogLimit));
        break;
      case ReportType::activity:
        data.activity = activity::list_activity_log(conn, static_cast<std::int64_t>(kLogLimit));
        break;
      case ReportType::weddings:
        data.weddings = wedding::repository::list_weddings(conn, std::nullopt);
        break;
      case ReportType::deliveries:
        data.deliveries = delivery::list_deliveries(conn, std::nullopt);
        // Read under the same guard as the deliveries, so both lists come from one lock period.
        data.weddings = wedding::repository::list_weddings(conn, std::nullopt);
        break;
    }
  }
  if (type == ReportType::deliveries) {
    // The map holds its own strings, which is why the weddings can be cleared next. emplace keeps
    // the first label if an id came twice.
    for (const auto& w : data.weddings) data.labels_by_id.emplace(w.id, wedding_display_label(w));
    data.weddings.clear();
  }
  return data;
}

}  // namespace vellano::reports
