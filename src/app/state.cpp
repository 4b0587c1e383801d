/*
 * Builds the shared services in dependency order and takes apart the cycle they form. The slot is
 * made first, still empty, because the server and its mail verifier need it before the state
 * exists. The state then takes ownership of the server, and a copy of it is bound into the slot.
 */
#include "app/state.h"

#include <utility>

#include "ai/client.h"
#include "delivery/server.h"
#include "delivery/signing_key.h"
#include "mail/services.h"
#include "tunnel/manager.h"

namespace vellano::app {

Services build_services(db::SharedDb db, std::optional<std::string> signing_key) {
  auto key = std::make_shared<delivery::SigningKey>(db, std::move(signing_key));
  state::AppStateSlot slot = state::make_app_state_slot();
  auto server = std::make_shared<delivery::DownloadServer>(key, slot, mail::web_verifier(slot));
  auto tunnel = std::make_shared<tunnel::TunnelManager>();
  auto [sender, receiver] = support::make_channel<std::string>();
  // The database handle is moved only here, after the signing key has been built from it.
  state::AppState state{std::move(sender), key, std::move(db), std::move(server), std::move(tunnel),
                        std::make_shared<ai::client::Client>(), std::make_shared<support::ThreadGroup>()};
  delivery::DownloadServer::bind_app_state(slot, state.clone_for_background());
  return Services{std::move(state), std::move(receiver), std::move(slot)};
}

void release_services(Services& services) {
  std::lock_guard<std::mutex> lock(services.slot->mu);
  services.slot->state.reset();
}

}  // namespace vellano::app
