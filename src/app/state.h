// Start-up's part of the shared state (state/app_state.h): the services built around an
// open database and the slot the download server reads.
#pragma once

#include <optional>
#include <string>

#include "db/database.h"
#include "state/app_state.h"

namespace vellano::app {

// What start-up builds around an open database: the state, the receiving end of the
// watch-path channel (for the folder watcher) and the slot the download server reads.
struct Services {
  state::AppState state;
  state::WatchReceiver watch_receiver;
  state::AppStateSlot slot;
};

// Builds the download server (with the slot), the tunnel manager, the watch-path channel,
// the task group and the state, and binds a background copy of the state into the slot.
// `signing_key` is the key start-up read or made, or none when the secret store could
// not be read.
// The state refers to itself through the slot, so it lives until the process ends; tests
// call release_services to let it go.
Services build_services(db::SharedDb db, std::optional<std::string> signing_key);

// Empties the slot so that the objects it kept alive can be freed (tests).
void release_services(Services& services);

}  // namespace vellano::app
