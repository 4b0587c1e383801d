// The shared application state: one value built at start-up and copied for every thread
// or long command that works outside the call that owns it. Every copy shares the same
// database, download server, tunnel manager, AI client, signing key, task group and
// watch-path channel.
//
// Only forward declarations of the objects it holds, so that any area can take the whole
// state without depending on the areas that own its parts; start-up (app/state.h) builds it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "db/database.h"
#include "support/channel.h"
#include "support/stop.h"

namespace vellano::delivery {
class DownloadServer;
class SigningKey;
}  // namespace vellano::delivery

namespace vellano::tunnel {
class TunnelManager;
}  // namespace vellano::tunnel

namespace vellano::ai::client {
class Client;
}  // namespace vellano::ai::client

namespace vellano::state {

// New folder paths for the folder watcher travel on this channel; sending never blocks.
using WatchSender = support::Sender<std::string>;
using WatchReceiver = support::Receiver<std::string>;

struct AppState {
  WatchSender watch_sender;
  // The link-signing key; may be unknown until the secret store can be read
  // (delivery/signing_key.h).
  std::shared_ptr<delivery::SigningKey> download_secret;
  db::SharedDb db;
  std::shared_ptr<delivery::DownloadServer> download_server;
  std::shared_ptr<tunnel::TunnelManager> tunnel;
  // The model requests of the studio assistant and the settings screen's AI test. Start-up
  // always makes one; a state put together for work that asks no model may leave it out.
  std::shared_ptr<ai::client::Client> ai = nullptr;
  // The owner of the program's short background tasks (a background ZIP build, the exit
  // after an install, a tunnel restart): an area starts such work here instead of on a
  // thread of its own, and the exit stops the group with the program and joins it
  // (app/background.h). Start-up always makes one.
  std::shared_ptr<support::ThreadGroup> tasks = nullptr;

  // A copy for background use: a new sending end of the same channel and new handles to
  // the same objects. Never fails; any thread.
  AppState clone_for_background() const;
};

// The app-state slot through which the download server's request threads reach the
// state. Empty until start-up binds a copy. Its mutex is separate from the database
// mutex and is never held while the database mutex is taken.
struct AppStateSlotData {
  std::mutex mu;
  std::optional<AppState> state;
};
using AppStateSlot = std::shared_ptr<AppStateSlotData>;

AppStateSlot make_app_state_slot();

// A copy of the state held by the slot, or none while it is empty. Takes the slot mutex.
std::optional<AppState> state_from_slot(const AppStateSlot& slot);

}  // namespace vellano::state
