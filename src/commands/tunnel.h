// The front-end commands of the tunnel: start, stop, status and the installed programs.
//
// start_tunnel and stop_tunnel may block (program probes, a bore download, health
// checks), so the command table runs them on the blocking pool; the status commands
// answer on the command thread. None of them may be called under the database mutex.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "commands/rows.h"
#include "state/app_state.h"
#include "support/bridge_types.h"

namespace vellano::commands {

// The tunnel's rows: start_tunnel (long), get_tunnel_status, get_tunnel_tools (sync),
// stop_tunnel (long).
CommandList tunnel_rows();

}  // namespace vellano::commands

namespace vellano::commands::tunnel {

// TunnelManager::start with the state's manager (the program under its supervisor, also
// after stop_tunnel): the status JSON, or support::Error "Tünel başlatılamadı".
nlohmann::ordered_json start_tunnel(const state::AppState& state, std::shared_ptr<support::EventSink> events);
// TunnelManager::stop, emitting to `events`: the status JSON.
nlohmann::ordered_json stop_tunnel(const state::AppState& state, std::shared_ptr<support::EventSink> events);
nlohmann::ordered_json get_tunnel_status(const state::AppState& state);
// The three programs, probed side by side (at most the probe limit); needs no state.
nlohmann::ordered_json get_tunnel_tools();

}  // namespace vellano::commands::tunnel
