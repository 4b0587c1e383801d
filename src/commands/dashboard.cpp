/*
 * Offers the dashboard figures as one command without arguments, which runs get_dashboard_stats
 * and answers its result as JSON.
 */
#include "commands/dashboard.h"

#include "dashboard/figures.h"

namespace vellano::commands {

CommandList dashboard_rows() {
  using C = CommandContext;
  return {
      sync("get_dashboard_stats", {},
           [](C& c, const Args&) { return dashboard::to_json(dashboard::get_dashboard_stats(*c.state.db)); }),
  };
}

}  // namespace vellano::commands
