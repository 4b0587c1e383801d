// Where the core's events go until, and after, a window is there to show them.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "app/bridge.h"

namespace vellano::app {

// An EventSink that forwards to the sink attached to it, or drops the event while none
// is attached (before the window exists, after it is gone, in a run without a window).
// The window attaches its own sink when it is ready. Any thread.
class EventHub : public EventSink {
 public:
  void attach(std::shared_ptr<EventSink> target);
  void detach();
  void emit(const std::string& name, const nlohmann::ordered_json& payload) override;

 private:
  std::mutex mu_;
  std::shared_ptr<EventSink> target_;
};

}  // namespace vellano::app
