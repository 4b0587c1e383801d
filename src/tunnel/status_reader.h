// Reading the customer link's state, for those that only show it (the assistant, the
// studio summary): they take a reader rather than the tunnel manager or the whole state.
#pragma once

#include <functional>
#include <memory>

#include "tunnel/manager.h"

namespace vellano::tunnel {

// The link's state now. An empty reader stands for no tunnel at all.
using StatusReader = std::function<TunnelStatus()>;

// A reader of `manager`'s status; an empty one for no manager.
StatusReader status_reader(std::shared_ptr<TunnelManager> manager);

}  // namespace vellano::tunnel
