#include "watcher/watcher.h"

#include <chrono>
#include <string>
#include <utility>

#include "app/fatal.h"
#include "shutdown/shutdown.h"

namespace vellano::watcher {

std::size_t run_watcher(app::AppState& state, app::WatchReceiver& receiver) {
  (void)state;
  std::size_t taken = 0;
  while (shutdown::app_running()) {
    std::string path;
    auto st = receiver.recv_for(std::chrono::milliseconds(400), path);
    if (st == support::RecvStatus::Item) {
      ++taken;
    } else if (st == support::RecvStatus::Disconnected) {
      break;
    }
  }
  return taken;
}

void start_watcher(app::AppState state, app::WatchReceiver receiver,
                   std::shared_ptr<app::EventSink> events) {
  (void)events;
  auto owned = std::make_shared<std::pair<app::AppState, app::WatchReceiver>>(std::move(state),
                                                                             std::move(receiver));
  app::spawn_detached_or_die([owned] { run_watcher(owned->first, owned->second); });
}

}  // namespace vellano::watcher
