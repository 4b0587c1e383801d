// The assistant's data tools. Each reads one piece of the studio's own data into a
// struct; the text the model is shown is rendered from that struct, and the local replies
// read the struct, never the text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/database.h"
#include "tunnel/manager.h"
#include "wedding/records.h"

namespace vellano::ai::assistant::tools {

// get_dashboard_stats: the figures of the front page and the customer link's state.
struct Dashboard {
  std::int64_t pending_messages = 0;
  std::int64_t ready_weddings = 0;
  std::int64_t delivered_today = 0;
  std::vector<std::string> delivered_today_labels;
  double total_size_gb = 0;
  tunnel::TunnelStatus tunnel;
};

// get_recent_activity: the newest entries of the activity log.
struct ActivityEntry {
  std::string event_type;
  std::string message;
  std::string created_at;
};
struct RecentActivity {
  std::vector<ActivityEntry> entries;
};

// list_recent_deliveries: the newest deliveries with their job.
struct DeliveryLine {
  std::string status;
  std::optional<std::string> completed_at;
  std::int64_t download_count = 0;
  std::string venue;
  std::string date;
};
struct RecentDeliveries {
  std::vector<DeliveryLine> lines;
};

// search_weddings: the best matches of a query.
struct JobMatches {
  std::vector<wedding::Wedding> jobs;
};

// get_wedding_detail: the job of an id, else the best match of the query as words.
struct JobDetail {
  std::optional<wedding::Wedding> job;
};

// list_weddings_by_status: how many jobs have the status and the first of them.
struct JobsByStatus {
  std::size_t total = 0;
  std::vector<wedding::Wedding> first;
};

// generate_studio_report_pdf / _excel: the file written and what it holds.
struct ReportMade {
  bool pdf = false;
  std::uint32_t months = 0;  // as asked
  std::int64_t wedding_count = 0;
  std::int64_t delivery_count = 0;
  std::string path;
};

// A tool name the assistant does not have.
struct UnknownTool {
  std::string name;
};

using Output = std::variant<Dashboard, RecentActivity, RecentDeliveries, JobMatches, JobDetail, JobsByStatus,
                            ReportMade, UnknownTool>;

// What the tools read besides the database: the customer link's state, and the two
// report writers.
struct Sources {
  db::DbMutex& db;
  std::function<tunnel::TunnelStatus()> tunnel_status;
  std::function<ReportMade(bool pdf, std::uint32_t months)> write_report;
};

// Runs one tool. Throws the tool's error (a missing argument, the database's, the report
// writer's).
Output run(const Sources& sources, const std::string& name, const std::string& arguments);

// The text of an output, as the model is shown it.
std::string render(const Output& output);

// The file marker of a report: "[[PDF:{path}]]" or "[[EXCEL:{path}]]".
std::string marker(const ReportMade& report);

}  // namespace vellano::ai::assistant::tools
