// The tunnel manager: owner of the tunnel program's child process, its status and the
// flags its supervisor runs by.
//
// No tunnel program is started in this build yet: the manager keeps its status, its
// flags and the child it was given, stops and kills what is there, and publishes its
// status to the window. Locks: the child under a mutex of its own, the status under a
// reader-writer lock, the flags as atomics written without a lock. None of them is ever
// taken while the database mutex must be released first: callers release the database
// mutex before they call in here.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/bridge_types.h"

namespace vellano::tunnel {

struct TunnelStatus {
  bool running = false;
  bool ready = false;
  std::optional<std::string> url;
  std::optional<std::string> error;
  std::string message;
  std::optional<std::string> provider;
};

// {running, ready, url, error, message, provider}: the object of the "tunnel-status"
// event and of the status commands.
nlohmann::ordered_json to_json(const TunnelStatus& status);

// Sends the status to the window as the event "tunnel-status"; nothing without a sink.
void emit_status(app::EventSink* events, const TunnelStatus& status);

// A running tunnel program: its process id and the read ends of its output pipes.
struct TunnelChild {
  pid_t pid = -1;
  std::vector<int> pipe_fds;
};

class TunnelManager {
 public:
  // No child, message "Bağlantı başlatılıyor...", keep-running set, every other flag
  // cleared. Starts nothing.
  TunnelManager();
  ~TunnelManager();
  TunnelManager(const TunnelManager&) = delete;
  TunnelManager& operator=(const TunnelManager&) = delete;

  // A copy of the current status (reader lock). Never fails.
  TunnelStatus status() const;

  // The three flag writes of a stop, in this order: keep-running cleared, wake-up
  // raised, active cleared. No lock; any thread; harmless when repeated.
  void stop_flags();

  bool keep_running() const { return keep_running_.load(std::memory_order_acquire); }
  bool wake_requested() const { return wake_.load(std::memory_order_acquire); }
  bool active() const { return active_.load(std::memory_order_acquire); }

  // Hands a started tunnel program to the manager; a program it held before is killed.
  void set_child(TunnelChild child);
  bool has_child();

  // Kills and reaps the tunnel program, if any: only when the child mutex is free at
  // that moment (otherwise it does nothing). Sends SIGKILL, checks up to five times,
  // 20 ms apart, whether it ended, and closes its pipes. Never fails; harmless when
  // repeated.
  void kill_child();

  // Stops the tunnel: the stop flags, kill_child, then the status "Durduruldu" (not
  // running, not ready, no address, no error; provider kept), published to `events`
  // when given. Returns the status afterwards. Never fails.
  TunnelStatus stop(app::EventSink* events);

  // Whether the bore relay is known to be intercepted on this network. Nothing finds
  // that out yet: always false.
  bool bore_isp_blocked() const { return false; }

#ifdef VELLANO_TEST_BUILD
  // Replaces the status as a tunnel program would (tests).
  void set_status_for_tests(TunnelStatus status);
#endif

  // Asks for a start with the stored settings: raises wake-up, clears active, kills the
  // child, sets the status "Yeni sağlayıcıyla bağlanıyor..." (not ready, no address, no
  // error) and publishes it to `events` when given. Never fails.
  void restart_with_new_provider(app::EventSink* events);

 private:
  std::atomic<bool> keep_running_{true};
  std::atomic<bool> wake_{false};
  std::atomic<bool> active_{false};

  std::mutex child_mu_;
  std::optional<TunnelChild> child_;

  mutable std::shared_mutex status_mu_;
  TunnelStatus status_;
};

}  // namespace vellano::tunnel
