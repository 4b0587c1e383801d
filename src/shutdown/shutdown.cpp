/*
 * Holds one atomic flag; writes made before request_stop are visible once app_running returns
 * false.
 */
#include "shutdown/shutdown.h"

namespace vellano::shutdown {

std::atomic<bool> APP_RUNNING{true};

void request_stop() { APP_RUNNING.store(false, std::memory_order_release); }

bool app_running() { return APP_RUNNING.load(std::memory_order_acquire); }

}  // namespace vellano::shutdown
