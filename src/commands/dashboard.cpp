#include "commands/dashboard.h"

#include "support/error.h"

namespace vellano::commands::messages {

DashboardStats fetch_dashboard_stats(app::AppState&) { throw support::Error(kDashboardUnavailableText); }

}  // namespace vellano::commands::messages
