/*
 * Wraps a manager in a callable that shares its ownership and asks for the status at each call.
 */
#include "tunnel/status_reader.h"

namespace vellano::tunnel {

StatusReader status_reader(std::shared_ptr<TunnelManager> manager) {
  if (!manager) return {};
  return [manager = std::move(manager)] { return manager->status(); };
}

}  // namespace vellano::tunnel
