#include "mail/poller.h"

#include <chrono>
#include <thread>

#include "shutdown/shutdown.h"

namespace vellano::mail::poller {

void start_mail_poller(app::AppState state) {
  (void)state;
  while (shutdown::app_running()) {
    for (int i = 0; i < 30; ++i) {
      if (!shutdown::app_running()) return;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
}

}  // namespace vellano::mail::poller
