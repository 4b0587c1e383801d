// The two halves of the command bridge that both the core and the window shell speak: a
// command's reply, the callback that carries it, and the sink that events to the page go
// to. Kept apart from the bridge itself so that the shell, which knows no area of the
// core, and the areas, which know no bridge, can name them.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace vellano::support {

struct CommandReply {
  bool ok = false;
  nlohmann::ordered_json value;  // the result when ok
  std::string error;             // the error text when !ok
};

// Called exactly once per command call, from whichever thread finished it.
using ReplyFn = std::function<void(CommandReply)>;

// Where the core's events go (the window implements it; headless runs and tests use a
// recording one). emit may be called from any thread; after the window is gone it does
// nothing.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(const std::string& name, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace vellano::support
