#include "mail/owed_link.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "delivery/records.h"
#include "mail/finalize.h"
#include "mail/link_wait.h"
#include "scanner/scan.h"
#include "support/log.h"

namespace vellano::mail::handler {

namespace ver = verification;

namespace {

// Records the cause the owed link waits for. A failure to record it is logged: the link
// stays owed either way.
void note_wait(const Services& services, const ver::PendingLink& owed, link_wait::Cause cause,
               const std::string& text) {
  try {
    auto guard = services.db->lock();
    link_wait::record(guard.conn(), owed, cause, text);
  } catch (const std::exception& e) {
    support::log_line("Bekleyen bağlantının nedeni kaydedilemedi ({}): {}", owed.session_id, e.what());
  }
}

// What keeps a delivery of the job from being made now, by the check before a delivery;
// none when the check is not there or finds nothing. A failing check finds nothing: the
// try itself then tells.
std::optional<delivery::PackageObstacle> obstacle_of(const Services& services, const std::string& job_id) {
  if (!services.package_obstacle) return std::nullopt;
  try {
    return services.package_obstacle(job_id);
  } catch (const std::exception& e) {
    support::log_line("Teslimat öncesi kontrol yapılamadı: {}", e.what());
    return std::nullopt;
  }
}

// The cause a failed try of the owed link waits for, with its text; none for a failure
// that is passed on. Missing files are told apart by the check before a delivery.
std::optional<std::pair<link_wait::Cause, std::string>> wait_of_failure(const Services& services,
                                                                       const ver::PendingLink& owed,
                                                                       const std::exception& e) {
  const auto cause = link_wait::cause_of_error(e);
  if (!cause) return std::nullopt;
  // A ZIP that failed because its disk went away or filled up meanwhile waits for that,
  // not for the studio.
  if (*cause == link_wait::Cause::FolderNotConnected || *cause == link_wait::Cause::ZipFailed) {
    if (auto o = obstacle_of(services, owed.wedding_id)) return std::pair(link_wait::cause_of_obstacle(o->cause), o->text);
    if (*cause == link_wait::Cause::FolderNotConnected)
      return std::pair(*cause, std::string(delivery::kFolderNotConnectedText));
  }
  return std::pair(*cause, link_wait::text_of_error(*cause, e));
}

}  // namespace

void note_first_wait(const Services& services, const ver::PendingLink& owed, const support::Error& failure) {
  if (auto wait = wait_of_failure(services, owed, failure)) note_wait(services, owed, wait->first, wait->second);
}

std::optional<ProcessMessageResult> send_pending_link(const Services& services, const std::string& session_id) {
  std::optional<ver::PendingLink> p;
  {
    auto guard = services.db->lock();
    p = ver::pending_link(guard.conn(), session_id);
    // A cause only the studio ends: no try until it acts or the job's folders change.
    if (p && link_wait::stopped_until_change(guard.conn(), *p)) return std::nullopt;
  }
  if (!p) return std::nullopt;
  // A try bound to fail is not made: each would leave a failed delivery. A folder that
  // is there but whose index says there is nothing to send, or too much, is scanned
  // first, as the delivery would (a full disk is no matter of the index).
  using Obstacle = delivery::PackageObstacle::Cause;
  auto obstacle = obstacle_of(services, p->wedding_id);
  if (obstacle && (obstacle->cause == Obstacle::NoFiles || obstacle->cause == Obstacle::TooLarge)) {
    try {
      scanner::scan_wedding(*services.db, p->wedding_id);
    } catch (const std::exception& e) {
      support::log_line("Bekleyen teslimat için tarama başarısız: {}", e.what());
    }
    obstacle = obstacle_of(services, p->wedding_id);
  }
  if (obstacle) {
    note_wait(services, *p, link_wait::cause_of_obstacle(obstacle->cause), obstacle->text);
    return std::nullopt;
  }
  try {
    return finalize_delivery_inner(services, session_id, p->channel, p->sender, p->wedding_id, p->web);
  } catch (const std::exception& e) {
    const auto wait = wait_of_failure(services, *p, e);
    if (!wait) throw;
    note_wait(services, *p, wait->first, wait->second);
    return std::nullopt;
  }
}

void send_pending_links(const Services& services) {
  std::vector<ver::PendingLink> owed;
  {
    auto guard = services.db->lock();
    owed = ver::pending_links(guard.conn());
  }
  if (owed.empty()) return;
  {
    StepSettings settings;
    {
      auto guard = services.db->lock();
      settings = load_step_settings(guard.conn());
    }
    try {
      services.public_base(settings.values);
    } catch (const std::exception& e) {
      // Still no customer link: nothing can go yet, and each owed link says so (a cause
      // only the studio ends stays as it is).
      for (const auto& p : owed) {
        bool stopped = false;
        try {
          auto guard = services.db->lock();
          stopped = link_wait::stopped_until_change(guard.conn(), p);
        } catch (const std::exception&) {
        }
        if (!stopped) note_wait(services, p, link_wait::Cause::NoAddress, e.what());
      }
      return;
    }
  }
  std::optional<std::string> first_error;
  for (const auto& p : owed) {
    try {
      send_pending_link(services, p.session_id);
    } catch (const std::exception& e) {
      if (!first_error) first_error = fmt::format("{} ({})", e.what(), p.session_id);
    }
  }
  // One line for the caller's step: it is not repeated while it stays the same.
  if (first_error) throw support::Error(*first_error);
}

}  // namespace vellano::mail::handler
