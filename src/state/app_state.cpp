#include "state/app_state.h"

namespace vellano::state {

// A plain copy: the handles are shared pointers and the channel's sending end copies into
// a new sender of the same channel.
AppState AppState::clone_for_background() const { return AppState(*this); }

AppStateSlot make_app_state_slot() { return std::make_shared<AppStateSlotData>(); }

std::optional<AppState> state_from_slot(const AppStateSlot& slot) {
  std::lock_guard<std::mutex> lock(slot->mu);
  if (!slot->state) return std::nullopt;
  return slot->state->clone_for_background();
}

}  // namespace vellano::state
