/*
 * Passes the tunnel commands on to the manager held in the state and turns each result into JSON;
 * the tool probe alone goes round the manager and needs no state. The table at the end puts start
 * and stop on the pool and answers the two queries directly on the command thread.
 */
#include "commands/tunnel.h"

#include "tunnel/manager.h"
#include "tunnel/programs.h"

namespace vellano::commands::tunnel {

nlohmann::ordered_json start_tunnel(const state::AppState& state, std::shared_ptr<support::EventSink> events) {
  return vellano::tunnel::to_json(state.tunnel->start(state, std::move(events)));
}

nlohmann::ordered_json stop_tunnel(const state::AppState& state, std::shared_ptr<support::EventSink> events) {
  // The manager gets a bare pointer here, not a share as in start_tunnel; the by-value parameter
  // keeps the sink alive for the length of the call.
  return vellano::tunnel::to_json(state.tunnel->stop(events.get()));
}

nlohmann::ordered_json get_tunnel_status(const state::AppState& state) {
  return vellano::tunnel::to_json(state.tunnel->status());
}

nlohmann::ordered_json get_tunnel_tools() { return vellano::tunnel::to_json(vellano::tunnel::tunnel_tools_status()); }

}  // namespace vellano::commands::tunnel

namespace vellano::commands {

CommandList tunnel_rows() {
  namespace ct = vellano::commands::tunnel;
  using C = CommandContext;
  return {
      // A start may probe programs and download bore: on the pool, not the command thread.
      long_running("start_tunnel", "İşlem iptal: {}", {},
                   [](const Args&) -> LongWork { return [](C& c) { return ct::start_tunnel(c.state, c.events); }; }),
      sync("get_tunnel_status", {}, [](C& c, const Args&) { return ct::get_tunnel_status(c.state); }),
      sync("get_tunnel_tools", {}, [](C&, const Args&) { return ct::get_tunnel_tools(); }),
      long_running("stop_tunnel", "Tünel durdurulamadı: {}", {},
                   [](const Args&) -> LongWork { return [](C& c) { return ct::stop_tunnel(c.state, c.events); }; }),
  };
}

}  // namespace vellano::commands
