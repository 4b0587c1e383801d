#include "reports/sources.h"

#include <fmt/format.h>

#include "activity/activity.h"
#include "audit/audit.h"
#include "reports/labels.h"
#include "support/error.h"
#include "wedding/repository.h"
#include "wedding/settings_store.h"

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

std::vector<db::models::Delivery> read_recent_deliveries(db::Connection& conn, std::size_t limit) {
  auto st = conn.prepare(
      "SELECT id, wedding_id, session_id, COALESCE(channel, ''), file_count, zip_size, zip_path, "
      "download_filename, link_url, COALESCE(status, ''), error_msg, COALESCE(created_at, ''), completed_at, "
      "downloaded_at, download_count, link_expires_at, reminder_sent_at, email_sent_at, email_error, packaging, "
      "selected_file_ids FROM deliveries ORDER BY created_at DESC LIMIT ?1");
  st.bind(1, static_cast<std::int64_t>(limit));
  std::vector<db::models::Delivery> out;
  while (st.step()) {
    db::models::Delivery d;
    int c = 0;
    d.id = st.text(c++);
    d.wedding_id = st.text(c++);
    d.session_id = st.opt_text(c++);
    d.channel = st.text(c++);
    d.file_count = st.opt_int64(c++);
    d.zip_size = st.opt_int64(c++);
    d.zip_path = st.opt_text(c++);
    d.download_filename = st.opt_text(c++);
    d.link_url = st.opt_text(c++);
    d.status = st.text(c++);
    d.error_msg = st.opt_text(c++);
    d.created_at = st.text(c++);
    d.completed_at = st.opt_text(c++);
    d.downloaded_at = st.opt_text(c++);
    d.download_count = st.opt_int64(c++);
    d.link_expires_at = st.opt_text(c++);
    d.reminder_sent_at = st.opt_text(c++);
    d.email_sent_at = st.opt_text(c++);
    d.email_error = st.opt_text(c++);
    d.packaging = st.opt_text(c++);
    d.selected_file_ids = st.opt_text(c++);
    out.push_back(std::move(d));
  }
  return out;
}

ListData read_list_data(db::DbMutex& db, ReportType type) {
  ListData data;
  data.type = type;
  {
    auto guard = db.lock();
    auto& conn = guard.conn();
    data.labels = branding::preset_labels(wedding::repository::get_setting(conn, "workspace_preset").value_or(""));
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
        data.deliveries = read_recent_deliveries(conn, kDeliveryLimit);
        data.weddings = wedding::repository::list_weddings(conn, std::nullopt);
        break;
    }
  }
  if (type == ReportType::deliveries) {
    for (const auto& w : data.weddings) data.labels_by_id.emplace(w.id, wedding_display_label(w));
    data.weddings.clear();
  }
  return data;
}

}  // namespace vellano::reports
