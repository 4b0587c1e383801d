// The tunnel's start-up maintenance: old settings put right, a stored address adopted and
// checked, then the supervisor started for the rest of the run.
#pragma once

#include <memory>
#include <stop_token>

#include "state/app_state.h"
#include "support/bridge_types.h"
#include "tunnel/manager.h"

namespace vellano::tunnel {

// The tunnel's start-up maintenance pass (run once on its own thread): the settings
// migration (tunnel/migration.h) and clean-up under the database mutex, then the
// adoption of a stored address, its one-time check thread, and the supervisor (kept by
// the manager, under `stop`; not started when `stop` is already stopped).
void run_startup_maintenance(std::shared_ptr<TunnelManager> manager, state::AppState state,
                             std::shared_ptr<support::EventSink> events, std::stop_token stop = {});

}  // namespace vellano::tunnel
