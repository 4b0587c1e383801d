// The dashboard figures: waiting conversations, ready jobs, today's deliveries and the
// indexed storage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/state.h"

namespace vellano::commands::messages {

struct DashboardStats {
  std::int64_t pending_messages = 0;
  std::int64_t ready_weddings = 0;
  std::int64_t delivered_today = 0;
  std::vector<std::string> delivered_today_labels;
  std::int64_t total_size_bytes = 0;
  double total_size_gb = 0;
};

inline constexpr const char* kDashboardUnavailableText = "Pano rakamları bu sürümde hesaplanamıyor.";

// The figures computed afresh; takes the database mutex for its queries (the caller must
// not hold it). Not part of this build yet: fails with kDashboardUnavailableText.
DashboardStats fetch_dashboard_stats(app::AppState& state);

}  // namespace vellano::commands::messages
