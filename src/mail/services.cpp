/*
 * Binds the mail engine's outside calls to one application state. Each callable captures its own
 * clone, pointer or handle instead of a reference to the state passed in, so a Services value can
 * be kept after that reference is gone; the web verifier builds a fresh one for each form.
 */
#include "mail/services.h"

#include <utility>

#include "delivery/creation.h"
#include "delivery/server.h"
#include "mail/web_verify.h"
#include "tunnel/manager.h"
#include "tunnel/public_base.h"

namespace vellano::mail {

Services services_of(const state::AppState& state) {
  // One clone is shared by the two callables whose callees take the whole state.
  auto whole = std::make_shared<const state::AppState>(state.clone_for_background());
  Services s;
  s.db = state.db;
  s.public_base = [whole](const settings::AppSettings& settings) {
    return tunnel::ensure_public_download_url(*whole, settings);
  };
  s.make_delivery = [whole](const std::string& job_id, const std::string& session_id, const std::string& channel,
                            const std::string& base) {
    return delivery::create_delivery(*whole, job_id, session_id, channel, base, std::nullopt);
  };
  s.package_obstacle = [db = state.db](const std::string& job_id) { return delivery::package_obstacle(*db, job_id); };
  s.link_issuer = state.download_server;
  // Without a tunnel link_pending stays empty, which stands for never.
  if (auto tunnel = state.tunnel) s.link_pending = [tunnel] { return tunnel->link_pending(); };
  return s;
}

delivery::WebVerifier web_verifier(state::AppStateSlot slot) {
  return [slot = std::move(slot)](const std::string& session_id, const std::string& code,
                                  const std::optional<std::string>& phone) -> delivery::WebVerification {
    auto state = state::state_from_slot(slot);
    if (!state) return std::string(delivery::kWebNotReadyText);
    return handler::handle_web_verification(services_of(*state), session_id, code, phone);
  };
}

}  // namespace vellano::mail
