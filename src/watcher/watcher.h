// The folder watcher: takes the folder paths sent on the watch-path channel while the
// program runs.
//
// Watching folders for changes and rescanning jobs are not part of this build yet: the
// watcher takes each path from the channel (so nothing piles up) and does nothing else
// with it. It ends within 400 ms of shutdown::APP_RUNNING being cleared.
#pragma once

#include <memory>

#include "app/state.h"

#include "support/bridge_types.h"

namespace vellano::watcher {

// Starts the watcher thread, which owns the copy and the receiving end, and returns at
// once; the thread is not kept. The event sink is accepted and not used. A thread that
// cannot be started is fatal ("failed to spawn thread").
void start_watcher(app::AppState state, app::WatchReceiver receiver,
                   std::shared_ptr<app::EventSink> events);

// The watcher's loop on the calling thread: takes paths in steps of at most 400 ms and
// returns once shutdown::APP_RUNNING is cleared or every sending end is gone. Returns
// the number of paths taken.
std::size_t run_watcher(app::AppState& state, app::WatchReceiver& receiver);

}  // namespace vellano::watcher
