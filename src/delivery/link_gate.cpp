#include "delivery/link_gate.h"

#include <mutex>
#include <unordered_map>

namespace vellano::delivery {

struct LinkGate::Counts {
  mutable std::mutex mu;
  std::unordered_map<std::string, std::size_t> taken;
  std::size_t total = 0;
};

LinkGate::LinkGate(std::size_t places_per_link)
    : places_(places_per_link == 0 ? 1 : places_per_link), counts_(std::make_shared<Counts>()) {}

std::shared_ptr<void> LinkGate::try_enter(const std::string& link) {
  // The release is made before a place is taken: once one is taken, only the making of
  // the handle that gives it back follows (and should that fail, shared_ptr runs the
  // release itself). The handle keeps the counts (not the gate) alive, so an answer still
  // ending after its server has gone releases safely.
  auto release = [counts = counts_, link](void*) {
    std::lock_guard<std::mutex> lock(counts->mu);
    auto it = counts->taken.find(link);
    if (it == counts->taken.end()) return;
    --counts->total;
    if (--it->second == 0) counts->taken.erase(it);
  };
  {
    std::lock_guard<std::mutex> lock(counts_->mu);
    auto& n = counts_->taken[link];
    if (n >= places_) return nullptr;
    ++n;
    ++counts_->total;
  }
  try {
    return std::shared_ptr<void>(static_cast<void*>(counts_.get()), std::move(release));
  } catch (...) {
    return nullptr;
  }
}

std::size_t LinkGate::in_flight(const std::string& link) const {
  std::lock_guard<std::mutex> lock(counts_->mu);
  auto it = counts_->taken.find(link);
  return it == counts_->taken.end() ? 0 : it->second;
}

std::size_t LinkGate::in_flight() const {
  std::lock_guard<std::mutex> lock(counts_->mu);
  return counts_->total;
}

}  // namespace vellano::delivery
