// The tunnel supervisor.
//
// The supervisor is one long-running thread per process: it starts providers in order,
// waits for an address, watches and checks a live address, reconnects and backs off. It
// holds no lock while it waits, sleeps, checks or starts a provider; it takes the status
// lock only to change fields, `inner` only to poll the child, and the database mutex
// only to read a setting or clear public_download_url.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "state/app_state.h"
#include "tunnel/manager.h"

namespace vellano::tunnel {

// The supervisor's body; returns when keep_running is cleared (the tunnel was stopped)
// or `stop` is stopped (the program ends), which also cuts its waits short.
void run_supervisor(std::shared_ptr<TunnelManager> manager, state::AppState state,
                    std::shared_ptr<support::EventSink> events, std::stop_token stop = {});

}  // namespace vellano::tunnel
