#include "tunnel/manager.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

#include "app/bridge.h"

namespace vellano::tunnel {

namespace {

constexpr const char* kStatusEvent = "tunnel-status";

void reap(TunnelChild& child) {
  if (child.pid > 0) {
    ::kill(child.pid, SIGKILL);
    for (int i = 0; i < 5; ++i) {
      int st = 0;
      pid_t r = ::waitpid(child.pid, &st, WNOHANG);
      if (r == child.pid || r < 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  for (int fd : child.pipe_fds) {
    if (fd >= 0) ::close(fd);
  }
  child.pipe_fds.clear();
  child.pid = -1;
}

}  // namespace

nlohmann::ordered_json to_json(const TunnelStatus& s) {
  nlohmann::ordered_json j;
  j["running"] = s.running;
  j["ready"] = s.ready;
  j["url"] = s.url ? nlohmann::ordered_json(*s.url) : nlohmann::ordered_json(nullptr);
  j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
  j["message"] = s.message;
  j["provider"] = s.provider ? nlohmann::ordered_json(*s.provider) : nlohmann::ordered_json(nullptr);
  return j;
}

void emit_status(app::EventSink* events, const TunnelStatus& status) {
  if (events) events->emit(kStatusEvent, to_json(status));
}

TunnelManager::TunnelManager() { status_.message = "Bağlantı başlatılıyor..."; }

TunnelManager::~TunnelManager() {
  std::lock_guard<std::mutex> lock(child_mu_);
  if (child_) reap(*child_);
}

TunnelStatus TunnelManager::status() const {
  std::shared_lock<std::shared_mutex> lock(status_mu_);
  return status_;
}

void TunnelManager::stop_flags() {
  keep_running_.store(false, std::memory_order_release);
  wake_.store(true, std::memory_order_release);
  active_.store(false, std::memory_order_release);
}

void TunnelManager::set_child(TunnelChild child) {
  std::optional<TunnelChild> old;
  {
    std::lock_guard<std::mutex> lock(child_mu_);
    old = std::exchange(child_, std::move(child));
  }
  if (old) reap(*old);
}

bool TunnelManager::has_child() {
  std::lock_guard<std::mutex> lock(child_mu_);
  return child_.has_value();
}

void TunnelManager::kill_child() {
  std::optional<TunnelChild> taken;
  {
    std::unique_lock<std::mutex> lock(child_mu_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    taken = std::exchange(child_, std::nullopt);
  }
  if (taken) reap(*taken);
}

TunnelStatus TunnelManager::stop(app::EventSink* events) {
  stop_flags();
  kill_child();
  {
    std::unique_lock<std::shared_mutex> lock(status_mu_);
    status_.running = false;
    status_.ready = false;
    status_.url.reset();
    status_.error.reset();
    status_.message = "Durduruldu";
  }
  TunnelStatus now = status();
  emit_status(events, now);
  return now;
}

void TunnelManager::restart_with_new_provider(app::EventSink* events) {
  wake_.store(true, std::memory_order_release);
  active_.store(false, std::memory_order_release);
  kill_child();
  {
    std::unique_lock<std::shared_mutex> lock(status_mu_);
    status_.ready = false;
    status_.url.reset();
    status_.error.reset();
    status_.message = "Yeni sağlayıcıyla bağlanıyor...";
  }
  emit_status(events, status());
}

#ifdef VELLANO_TEST_BUILD
void TunnelManager::set_status_for_tests(TunnelStatus status) {
  std::unique_lock<std::shared_mutex> lock(status_mu_);
  status_ = std::move(status);
}
#endif

}  // namespace vellano::tunnel
