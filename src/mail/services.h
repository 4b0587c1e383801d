// What the conversation engine reaches outside its own area: the database and a few
// services, so that the engine depends on what it calls and not on the whole application
// state. Tests may put their own together; start-up builds them with services_of.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "db/database.h"
#include "delivery/creation.h"
#include "delivery/records.h"
#include "delivery/web_verification.h"
#include "settings/settings.h"
#include "state/app_state.h"

namespace vellano::delivery {
class DownloadServer;
}  // namespace vellano::delivery

namespace vellano::mail {

struct Services {
  db::SharedDb db;
  // The base new customer links are issued on. Blocks for the public-address check and
  // the wait for the tunnel; throws support::Error with the customer text of the failure.
  // The caller must not hold the database mutex.
  std::function<std::string(const settings::AppSettings&)> public_base;
  // Records and packages a delivery of a job for a conversation on its channel, with its
  // link on a base (every file of the job); returns it as stored. Throws like
  // delivery::create_delivery; the caller must not hold the database mutex.
  std::function<delivery::Delivery(const std::string& job_id, const std::string& session_id,
                                   const std::string& channel, const std::string& base)>
      make_delivery;
  // What would keep a delivery of every file of the job from being made now
  // (delivery::package_obstacle), asked before an owed link is tried so that a try bound
  // to fail leaves no failed delivery. Empty: nothing is asked. The caller must not hold
  // the database mutex.
  std::function<std::optional<delivery::PackageObstacle>(const std::string& job_id)> package_obstacle;
  // The issuer of the verification and gallery links (the download server); may be null
  // where no server runs, and then no verification link is offered.
  std::shared_ptr<const delivery::DownloadServer> link_issuer;
  // Whether a link asked for now would have to wait for the tunnel to come up. Empty:
  // never.
  std::function<bool()> link_pending;
};

// The engine's services on the parts of the shared state: it takes the whole state
// because each service is bound to the part it uses (the tunnel, the server, the
// database). Never fails; any thread.
Services services_of(const state::AppState& state);

// The download server's handler of its verification form: the engine's web verification
// on the state bound into the slot at each form. It takes the slot, not the services,
// because the server is built before the state that holds it; while the slot is empty
// the form is answered with delivery::kWebNotReadyText. Never throws.
delivery::WebVerifier web_verifier(state::AppStateSlot slot);

}  // namespace vellano::mail
