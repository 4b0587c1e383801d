#include "commands/tunnel.h"

#include "app/bridge.h"
#include "tunnel/manager.h"
#include "tunnel/programs.h"

namespace vellano::commands::tunnel {

nlohmann::ordered_json start_tunnel(const app::AppState& state, std::shared_ptr<app::EventSink> events) {
  return vellano::tunnel::to_json(state.tunnel->start(state, std::move(events)));
}

nlohmann::ordered_json stop_tunnel(const app::AppState& state, std::shared_ptr<app::EventSink> events) {
  return vellano::tunnel::to_json(state.tunnel->stop(events.get()));
}

nlohmann::ordered_json get_tunnel_status(const app::AppState& state) {
  return vellano::tunnel::to_json(state.tunnel->status());
}

nlohmann::ordered_json get_tunnel_tools() { return vellano::tunnel::to_json(vellano::tunnel::tunnel_tools_status()); }

}  // namespace vellano::commands::tunnel
