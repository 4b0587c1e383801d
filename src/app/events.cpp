/*
 * Forwards events to the attached sink, with a mutex guarding only the pointer to it.
 */
#include "app/events.h"

#include <utility>

namespace vellano::app {

void EventHub::attach(std::shared_ptr<EventSink> target) {
  std::lock_guard<std::mutex> lock(mu_);
  target_ = std::move(target);
}

void EventHub::detach() {
  std::lock_guard<std::mutex> lock(mu_);
  target_.reset();
}

void EventHub::emit(const std::string& name, const nlohmann::ordered_json& payload) {
  std::shared_ptr<EventSink> target;
  {
    std::lock_guard<std::mutex> lock(mu_);
    target = target_;
  }
  // Called outside the lock, so a sink may call attach or detach without deadlock; the local copy
  // keeps it alive meanwhile.
  if (target) target->emit(name, payload);
}

}  // namespace vellano::app
