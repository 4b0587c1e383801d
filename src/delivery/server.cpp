#include "delivery/server.h"

#include <utility>

namespace vellano::delivery {

DownloadServer::DownloadServer(std::shared_ptr<SigningKey> key, app::AppStateSlot slot)
    : key_(std::move(key)), slot_(std::move(slot)) {}

void DownloadServer::bind_app_state(app::AppStateSlot& slot, app::AppState state) {
  std::optional<app::AppState> old;
  {
    std::lock_guard<std::mutex> lock(slot->mu);
    old = std::move(slot->state);
    slot->state = std::move(state);
  }
  // The old copy is dropped outside the slot lock.
}

void DownloadServer::set_running_server(std::function<void()> stop) {
  std::lock_guard<std::mutex> lock(running_mu_);
  stop_running_ = std::move(stop);
}

void DownloadServer::shutdown() {
  std::function<void()> stop;
  {
    std::lock_guard<std::mutex> lock(running_mu_);
    stop = std::move(stop_running_);
    stop_running_ = nullptr;
  }
  if (stop) stop();
}

}  // namespace vellano::delivery
