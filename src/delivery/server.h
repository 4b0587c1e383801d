// The customer download server: the link-signing key, the port and the running HTTP
// server.
//
// The HTTP server itself is not part of this build yet: creating a DownloadServer starts
// no thread and no request is served. What exists is what start-up and exit rely on: the
// key, the port, the app-state slot the request threads will read, and a shutdown that
// stops a running server when there is one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "app/state.h"

namespace vellano::delivery {

class SigningKey;

class DownloadServer {
 public:
  static constexpr std::uint16_t kPort = 19847;

  // Keeps the key and the slot. Any thread; never fails.
  DownloadServer(std::shared_ptr<SigningKey> key, app::AppStateSlot slot);

  // Drops whatever the slot held and stores `state`. Takes the slot's own mutex; the
  // caller must not hold it.
  static void bind_app_state(app::AppStateSlot& slot, app::AppState state);

  // Stops a running HTTP server so that its accept loop ends; does nothing when none
  // runs. Never fails and is harmless when repeated; any thread.
  void shutdown();

  // The stop action of a running HTTP server, called once by shutdown. The server loop
  // installs it when it starts.
  void set_running_server(std::function<void()> stop);

  std::uint16_t port() const { return kPort; }
  const std::shared_ptr<SigningKey>& signing_key() const { return key_; }
  const app::AppStateSlot& app_state_slot() const { return slot_; }

 private:
  std::shared_ptr<SigningKey> key_;
  app::AppStateSlot slot_;
  std::mutex running_mu_;
  std::function<void()> stop_running_;
};

}  // namespace vellano::delivery
