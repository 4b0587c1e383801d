/*
 * Carries out the delivery commands on top of the delivery, mail and tunnel modules and lists them
 * as rows. Database work is done in short locked groups, with the values needed later copied out,
 * so that the lock is free during slow steps such as packaging and mailing. A link needs a base
 * address, so the paths that make one choose the base first and pass it on. The two mailing paths
 * treat a failed mail differently: a first send records it and still returns, a re-send throws.
 */
#include "commands/delivery.h"

#include <fmt/format.h>

#include <utility>

#include "customer_copy/customer_copy.h"
#include "db/record_fields.h"
#include "delivery/creation.h"
#include "delivery/links.h"
#include "delivery/records.h"
#include "delivery/server.h"
#include "mail/smtp.h"
#include "scanner/scan.h"
#include "support/error.h"
#include "tunnel/public_base.h"
#include "turkish/text.h"
#include "wedding/placeholders.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace vellano::commands::delivery {

namespace dl = vellano::delivery;
namespace placeholders = wedding::placeholders;

namespace {

// Tells whether an address must not be mailed: a placeholder, a text that mentions the placeholder
// domain, or one without '@'. The '@' is the only test of form, so "a@b" passes unless the
// placeholder checks catch it.
bool unusable_email(const std::string& email) {
  return placeholders::is_placeholder_email(email) || placeholders::mentions_placeholder_domain(email) ||
         email.find('@') == std::string::npos;
}

}  // namespace

nlohmann::ordered_json to_json(const SendDeliveryResult& r) {
  nlohmann::ordered_json j;
  // Argument-dependent lookup picks the delivery module's to_json for this type, so the call is
  // not a recursion.
  j["delivery"] = to_json(r.delivery);
  j["email_sent"] = r.email_sent;
  j["email_error"] = r.email_error ? nlohmann::ordered_json(*r.email_error) : nlohmann::ordered_json(nullptr);
  return j;
}

vellano::settings::AppSettings load_settings(const state::AppState& state) {
  auto g = state.db->lock();
  return vellano::settings::load_settings(g.conn());
}

std::string choose_base(const state::AppState& state) {
  // The settings come back as a copy with the lock already released, so the database stays free
  // while the base address is chosen.
  const auto settings = load_settings(state);
  return tunnel::ensure_public_download_url(state, settings);
}

SendDeliveryResult send_test_delivery(const state::AppState& state, const vellano::settings::AppSettings& settings,
                                      const std::string& wedding_id,
                                      const std::optional<std::vector<std::string>>& file_ids, const std::string& base) {
  wedding::Wedding job;
  {
    // Everything below works on this copy of the job; an edit saved while the scan or the
    // packaging runs does not change the address or the name used in the mail.
    auto g = state.db->lock();
    job = wedding::repository::get_wedding(g.conn(), wedding_id);
  }
  const auto copy = customer_copy::customer_copy(settings.workspace_preset);
  // Trimming comes first, so a venue made only of spaces counts as missing. Presets other than the
  // wedding one skip this check.
  if (copy.is_wedding() &&
      (turkish::trim_unicode_space(job.date).empty() || turkish::trim_unicode_space(job.venue).empty())) {
    throw support::Error(kWeddingNeedsDateVenueText);
  }
  if (unusable_email(job.email_primary)) {
    throw support::Error(fmt::format(
        "Müşteri e-postası tanımlı değil. Kaydı düzenleyip geçerli bir Gmail/e-posta adresi girin ({}@… olmamalı).",
        placeholders::kEmailLocalPart));
  }
  try {
    scanner::scan_wedding(*state.db, wedding_id);
  } catch (const std::exception&) {
    // The delivery is made from the index as it stands.
  }
  // This send belongs to no session, hence the empty second argument; the create_delivery row
  // passes on the one it was given. The lock must not be held here, as create_delivery works from
  // the state and takes it itself.
  const auto d = dl::create_delivery(state, wedding_id, std::nullopt, "email", base, file_ids);
  // The link is optional in the record and is dereferenced for the mail below. Nothing here undoes
  // the delivery when this throws.
  if (!d.link_url) throw support::Error(kNoLinkText);

  // The mail tells what this package holds, not the job's whole index.
  const auto [photos, videos] = [&] {
    // The lambda ends the lock together with the count, so the mail below goes out unlocked.
    auto g = state.db->lock();
    return dl::package_counts(g.conn(), d.id);
  }();
  // Stays empty when the mail goes out. The stored status and the returned flag both come from it:
  // an exception saying "timeout" gives email_sent false and email_error "timeout".
  std::optional<std::string> mail_error;
  try {
    mail::smtp::send_delivery_email(settings, job.email_primary, copy.project_display_name(job), photos, videos,
                                    *d.link_url);
  } catch (const std::exception& e) {
    mail_error = e.what();
  }
  SendDeliveryResult r;
  // This guard lasts to the return. The mail outcome is stored before the record is read again,
  // because `d` dates from before the mail and would not show it.
  auto g = state.db->lock();
  dl::set_delivery_email_status(g.conn(), d.id, !mail_error, mail_error);
  r.delivery = dl::get_delivery(g.conn(), d.id);
  r.email_sent = !mail_error;
  r.email_error = mail_error;
  return r;
}

void resend_delivery_email(const state::AppState& state, const std::string& delivery_id) {
  wedding::Wedding job;
  vellano::settings::AppSettings settings;
  std::pair<std::int64_t, std::int64_t> counts;
  {
    // One locked block reads all that the re-send needs, so the status, the job, the settings and
    // the counts belong to the same moment.
    auto g = state.db->lock();
    const auto d = dl::get_delivery(g.conn(), delivery_id);
    // Any status other than exactly "sent" stops here, before the link is touched.
    if (d.status != "sent") throw support::Error(kResendNotSentText);
    job = wedding::repository::get_wedding(g.conn(), d.wedding_id);
    settings = vellano::settings::load_settings(g.conn());
    counts = dl::package_counts(g.conn(), delivery_id);
  }
  const std::string base = tunnel::ensure_public_download_url(state, settings);
  // This record carries the renewed link; the `d` read under the lock ended with its block. The
  // address is tested after this step, so a refusal for a bad address also leaves the link
  // renewed.
  const auto d = dl::refresh_delivery_link(state, delivery_id, base);
  if (!d.link_url) throw support::Error(kResendNoLinkText);
  if (unusable_email(job.email_primary)) throw support::Error(kResendBadEmailText);
  const auto copy = customer_copy::customer_copy(settings.workspace_preset);
  try {
    mail::smtp::send_delivery_email(settings, job.email_primary, copy.project_display_name(job), counts.first,
                                    counts.second, *d.link_url);
  } catch (const std::exception& e) {
    // Throwing skips the update below, so this function stores no e-mail status for a failed
    // re-send.
    throw support::Error(fmt::format("E-posta gönderilemedi: {}", e.what()));
  }
  auto g = state.db->lock();
  dl::set_delivery_email_status(g.conn(), delivery_id, true, std::nullopt);
}

std::vector<vellano::delivery::Delivery> list_deliveries(const state::AppState& state,
                                                         const std::optional<std::string>& wedding_id) {
  auto g = state.db->lock();
  return dl::list_deliveries(g.conn(), wedding_id);
}

vellano::delivery::Delivery get_delivery_status(const state::AppState& state, const std::string& id) {
  auto g = state.db->lock();
  return dl::get_delivery(g.conn(), id);
}

vellano::delivery::DeliveryPreview get_delivery_preview(const state::AppState& state, const std::string& wedding_id) {
  const db::SharedDb db = state.db;
  // Takes the database object and not a connection, since the preview does its own locking.
  return dl::get_delivery_preview(*db, wedding_id);
}

std::string get_gallery_link(const state::AppState& state, const std::string& wedding_id) {
  const std::string base = choose_base(state);
  return state.download_server->build_gallery_link(wedding_id, base);
}

}  // namespace vellano::commands::delivery

namespace vellano::commands {

CommandList delivery_rows() {
  namespace cd = vellano::commands::delivery;
  namespace dl = vellano::delivery;
  using db::record_fields::to_json_list;
  using C = CommandContext;
  using nlohmann::ordered_json;
  return {
      sync("list_deliveries", {key("weddingId", Kind::Text, Optional)},
           [](C& c, const Args& a) { return to_json_list(cd::list_deliveries(c.state, a.opt_text("weddingId"))); }),
      sync("get_delivery_status", {key("id", Kind::Text, Required)},
           [](C& c, const Args& a) { return to_json(cd::get_delivery_status(c.state, a.text("id"))); }),
      long_running("get_delivery_preview", "İşlem iptal: {}", {key("weddingId", Kind::Text, Required)},
                   [](const Args& a) -> LongWork {
                     return [wedding = a.text("weddingId")](C& c) {
                       return dl::to_json(cd::get_delivery_preview(c.state, wedding));
                     };
                   }),
      long_running("get_gallery_link", "İşlem iptal: {}", {key("weddingId", Kind::Text, Required)},
                   [](const Args& a) -> LongWork {
                     return [wedding = a.text("weddingId")](C& c) {
                       return ordered_json(cd::get_gallery_link(c.state, wedding));
                     };
                   }),
      long_running("create_delivery", "Teslimat iptal: {}",
                   {key("weddingId", Kind::Text, Required), key("sessionId", Kind::Text, Optional),
                    key("channel", Kind::Text, Required), key("fileIds", Kind::TextList, Optional)},
                   [](const Args& a) -> LongWork {
                     // Copies of the arguments, since the work runs after `a` may have gone.
                     return [wedding = a.text("weddingId"), session = a.opt_text("sessionId"),
                             channel = a.text("channel"), ids = a.opt_text_list("fileIds")](C& c) {
                       // Chosen inside the work and not while the arguments are read, because the
                       // choice may wait for the tunnel and belongs on the pool.
                       const std::string base = cd::choose_base(c.state);
                       return to_json(dl::create_delivery(c.state, wedding, session, channel, base, ids));
                     };
                   }),
      long_running("send_test_delivery", "Teslimat iptal: {}",
                   {key("weddingId", Kind::Text, Required), key("fileIds", Kind::TextList, Optional)},
                   [](const Args& a) -> LongWork {
                     return [wedding = a.text("weddingId"), ids = a.opt_text_list("fileIds")](C& c) {
                       // Loaded once and used for both the base address and the mail. Calling
                       // choose_base here would read the settings a second time, and the two
                       // copies could differ.
                       const auto settings = cd::load_settings(c.state);
                       const std::string base = tunnel::ensure_public_download_url(c.state, settings);
                       return cd::to_json(cd::send_test_delivery(c.state, settings, wedding, ids, base));
                     };
                   }),
      long_running("resend_delivery_email", "İşlem iptal: {}", {key("deliveryId", Kind::Text, Required)},
                   [](const Args& a) -> LongWork {
                     return [id = a.text("deliveryId")](C& c) {
                       cd::resend_delivery_email(c.state, id);
                       // A re-send has no result to show: success answers nothing(), and failure
                       // travels as the exception.
                       return nothing();
                     };
                   }),
      long_running("refresh_delivery_link_cmd", "İşlem iptal: {}", {key("deliveryId", Kind::Text, Required)},
                   [](const Args& a) -> LongWork {
                     return [id = a.text("deliveryId")](C& c) {
                       const std::string base = cd::choose_base(c.state);
                       return to_json(dl::refresh_delivery_link(c.state, id, base));
                     };
                   }),
      long_running("refresh_all_delivery_links_cmd", "İşlem iptal: {}", {},
                   [](const Args&) -> LongWork {
                     return [](C& c) {
                       // One base is chosen for the whole batch, so the refresh works with a
                       // single address and the possible wait for the tunnel happens once.
                       const std::string base = cd::choose_base(c.state);
                       return ordered_json(dl::refresh_all_stale_delivery_links(c.state, base));
                     };
                   }),
  };
}

}  // namespace vellano::commands
