// The front-end commands of deliveries: send a job's files to its customer, create a
// delivery, re-send its e-mail, re-issue one or all links, list and read deliveries,
// preview a delivery and get a job's gallery link.
//
// Every function takes the database mutex itself for its groups of database calls and
// releases it around the base-address choice, scans, packaging and mail: the caller
// must not hold it. The ones that choose a base address may block for about ten seconds
// plus health checks, so the command table runs them on the blocking pool. Errors are
// thrown as support::Error with the Turkish sentence the studio sees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/rows.h"
#include "delivery/preview.h"
#include "delivery/records.h"
#include "settings/settings.h"
#include "state/app_state.h"

namespace vellano::commands {

// The rows of the delivery commands. Everything that chooses a public base address
// (which may wait for the tunnel) or rescans a job runs on the pool.
CommandList delivery_rows();

}  // namespace vellano::commands

namespace vellano::commands::delivery {

struct SendDeliveryResult {
  vellano::delivery::Delivery delivery;
  bool email_sent = false;
  std::optional<std::string> email_error;
};

// {delivery, email_sent, email_error}.
nlohmann::ordered_json to_json(const SendDeliveryResult& r);

inline constexpr const char* kWeddingNeedsDateVenueText =
    "Düğün teslimatı için kayıtta tarih ve mekan alanları dolu olmalı. Kaydı düzenleyip tekrar deneyin.";
inline constexpr const char* kNoLinkText = "İndirme linki oluşturulamadı.";
inline constexpr const char* kResendNotSentText = "Yalnızca tamamlanmış teslimatların e-postası yeniden gönderilebilir.";
inline constexpr const char* kResendNoLinkText = "İndirme linki bulunamadı.";
inline constexpr const char* kResendBadEmailText = "Geçerli müşteri e-postası tanımlı değil.";

// The settings, read under the database mutex.
vellano::settings::AppSettings load_settings(const state::AppState& state);

// The settings, then tunnel::ensure_public_download_url with them.
std::string choose_base(const state::AppState& state);

// The studio's send: checks the job (for "wedding" a date and a venue; a real customer
// address) before anything is written, rescans it, creates a delivery by "email" on
// `base` and mails its link. A failed mail does not fail the send: its text is stored on
// the delivery and returned.
SendDeliveryResult send_test_delivery(const state::AppState& state, const vellano::settings::AppSettings& settings,
                                      const std::string& wedding_id,
                                      const std::optional<std::vector<std::string>>& file_ids, const std::string& base);

// Re-issues the link of a "sent" delivery on the current base and mails it again. The
// link stays renewed when the mail then fails ("E-posta gönderilemedi: {}").
void resend_delivery_email(const state::AppState& state, const std::string& delivery_id);

std::vector<vellano::delivery::Delivery> list_deliveries(const state::AppState& state,
                                                         const std::optional<std::string>& wedding_id);
vellano::delivery::Delivery get_delivery_status(const state::AppState& state, const std::string& id);
vellano::delivery::DeliveryPreview get_delivery_preview(const state::AppState& state, const std::string& wedding_id);

// The job's gallery link on the current base (the job is not looked up).
std::string get_gallery_link(const state::AppState& state, const std::string& wedding_id);

}  // namespace vellano::commands::delivery
