// The shared application state: one value built at start-up and copied for every thread
// or long command that works outside the call that owns it. Every copy shares the same
// database, download server, tunnel manager, signing key and watch-path channel.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "db/database.h"
#include "support/channel.h"

namespace vellano::delivery {
class DownloadServer;
class SigningKey;
}  // namespace vellano::delivery

namespace vellano::tunnel {
class TunnelManager;
}  // namespace vellano::tunnel

namespace vellano::app {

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

// What start-up builds around an open database: the state, the receiving end of the
// watch-path channel (for the folder watcher) and the slot the download server reads.
struct Services {
  AppState state;
  WatchReceiver watch_receiver;
  AppStateSlot slot;
};

// Builds the download server (with the slot), the tunnel manager, the watch-path channel
// and the state, and binds a background copy of the state into the slot. `signing_key`
// is the key start-up read or made, or none when the secret store could not be read.
// The state refers to itself through the slot, so it lives until the process ends; tests
// call release_services to let it go.
Services build_services(db::SharedDb db, std::optional<std::string> signing_key);

// Empties the slot so that the objects it kept alive can be freed (tests).
void release_services(Services& services);

}  // namespace vellano::app
