#include "mail/web_verify.h"

#include <cstdint>
#include <filesystem>
#include <variant>

#include "customer_copy/customer_copy.h"
#include "delivery/records.h"
#include "delivery/server.h"
#include "mail/finalize.h"
#include "mail/owed_link.h"
#include "mail/steps.h"
#include "support/log.h"
#include "support/url.h"
#include "turkish/text.h"
#include "verification/otp.h"
#include "verification/sessions.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace vellano::mail::handler {

using verification::SessionState;
namespace ver = verification;

namespace {
// The customer sees a sentence of ours; the studio's own error goes to the log.
std::string web_failure(const std::exception& e) {
  support::log_line("Web doğrulaması tamamlanamadı: {}", e.what());
  return std::string(kWebFailureText);
}

using WebOutcome = std::variant<WebVerificationResult, std::string, WebLinkPending>;

// The download page of the delivery a finalisation made (or found) for the conversation.
WebOutcome download_page(const Services& services, const StepSettings& settings, const ProcessMessageResult& fin,
                         const std::optional<std::string>& job_id) {
  const auto copy = customer_copy::customer_copy(settings.values.workspace_preset);
  if (!fin.delivery_id) return fin.reply.empty() ? std::string(kNoDeliveryText) : fin.reply;
  WebVerificationResult out;
  wedding::Wedding job;
  try {
    auto guard = services.db->lock();
    job = wedding::repository::get_wedding(guard.conn(), fin.wedding_id.value_or(job_id.value_or("")));
    std::tie(out.photo_count, out.video_count) = delivery::package_counts(guard.conn(), *fin.delivery_id);
  } catch (const std::exception& e) {
    return web_failure(e);
  }
  out.display_name = copy.project_display_name(job);
  out.subtitle = copy.delivery_page_subtitle(job);
  out.studio_name = settings.values.photographer_name;
  delivery::Delivery d;
  try {
    auto guard = services.db->lock();
    d = delivery::get_delivery(guard.conn(), *fin.delivery_id);
  } catch (const std::exception& e) {
    return web_failure(e);
  }
  if (!d.link_url || d.link_url->empty()) return std::string(kNoLinkText);
  const auto token = support::url::query_param(*d.link_url, "t");
  if (!token) return std::string(kBadLinkText);
  out.download_url = "/indir/dosya?t=" + support::url::percent_encode(*token) + "&ngrok-skip-browser-warning=1";
  out.download_filename = d.download_filename && !d.download_filename->empty() ? *d.download_filename : "teslim.zip";
  out.days = delivery::expiry_days_for_delivery(d);
  // Without the mutex: the size the customer receives is the file's once it is ready.
  out.ready = delivery::zip_ready_for_customer(d);
  out.size = 0;
  if (out.ready) {
    std::error_code ec;
    const auto sz = std::filesystem::file_size(d.zip_path.value_or(""), ec);
    if (!ec) out.size = static_cast<std::int64_t>(sz);
  } else if (d.zip_size && *d.zip_size > 0) {
    out.size = *d.zip_size;
  }
  return out;
}

// What the page read of the conversation before deciding.
struct WebConversation {
  WebForm form;
  std::optional<std::string> job_id;
  SessionState state = SessionState::Idle;
  std::optional<ver::PendingLink> pending;
  std::optional<std::string> confirmed_hash;  // a code confirmed while its link was owed
  std::int64_t attempts = 0;
};

// Whether the conversation confirmed a code already and the page should treat the code
// typed now against that one.
bool confirmed_before(const WebConversation& c) {
  return c.confirmed_hash && (c.state == SessionState::Verified || c.state == SessionState::Delivered);
}

// The same code typed again in a conversation that confirmed it: the owed link goes now
// when it can, else the page says it follows; a delivery made (or being made) is shown
// again, never made twice. Another code is refused and counted, as a wrong code is.
WebOutcome retyped_code(const Services& services, const std::string& session_id, const std::string& code,
                        const StepSettings& settings, const WebConversation& c) {
  if (c.attempts >= ver::kMaxAttempts || !ver::otp_matches(code, *c.confirmed_hash)) {
    try {
      if (c.attempts < ver::kMaxAttempts) ver::count_failed_attempt(*services.db, session_id);
    } catch (const std::exception& e) {
      return web_failure(e);
    }
    return std::string(kCodeRefusedText);
  }
  const auto copy = customer_copy::customer_copy(settings.values.workspace_preset);
  try {
    if (!c.pending) {
      // Delivered: the delivery made for the conversation, not a new one. Verified: the
      // finalisation under way is waited for, or (after one that failed) tried again.
      return download_page(services, settings,
                           finalize_delivery_inner(services, session_id, c.form.channel, c.form.sender, c.job_id,
                                                   true, settings),
                           c.job_id);
    }
    if (auto sent = send_pending_link(services, session_id)) return download_page(services, settings, *sent, c.job_id);
    wedding::Wedding job;
    {
      auto guard = services.db->lock();
      job = wedding::repository::get_wedding(guard.conn(), c.pending->wedding_id);
    }
    return WebLinkPending{decision::link_follows_text(copy, job, c.pending->web, c.pending->channel,
                                                      c.pending->sender)};
  } catch (const std::exception& e) {
    return web_failure(e);
  }
}

}  // namespace

delivery::WebVerification handle_web_verification(
    const Services& services, const std::string& session_id, const std::string& code,
    const std::optional<std::string>& phone) {
  // The form is checked whole before anything is read, so a mistyped form never counts.
  const std::string_view c = turkish::trim_unicode_space(code);
  bool six_digits = c.size() == 6;
  for (char ch : c) six_digits = six_digits && ch >= '0' && ch <= '9';
  if (!six_digits) return std::string(kBadCodeFormatText);
  // The field stays on the form; what is typed in it decides nothing and is kept nowhere.
  if (!phone || turkish::trim_unicode_space(*phone).empty()) return std::string(kPhoneMissingText);
  StepSettings settings;
  decision::Facts f;
  WebConversation conversation;
  try {
    auto guard = services.db->lock();
    auto& conn = guard.conn();
    settings = load_step_settings(conn);
    auto st = conn.prepare(
        "SELECT channel, sender_id, wedding_id, state, COALESCE(attempt_count, 0) FROM message_sessions WHERE id = ?1");
    st.bind(1, session_id);
    if (!st.step()) return std::string(kSessionMissingText);
    conversation.form.channel = st.text(0);
    conversation.form.sender = st.text(1);
    conversation.job_id = st.opt_text(2);
    conversation.state = ver::session_state_from_str(st.opt_text(3).value_or(""));
    conversation.attempts = st.int64(4);
    conversation.pending = ver::pending_link(conn, session_id);
    conversation.confirmed_hash = ver::confirmed_code_hash(conn, session_id);
    f = facts_for("web", conversation.form.sender, std::string(c), settings, conversation.state, conversation.job_id);
  } catch (const std::exception& e) {
    support::log_line("Web doğrulaması oturumu okunamadı: {}", e.what());
    return std::string(kSessionMissingText);
  }
  if (confirmed_before(conversation)) return retyped_code(services, session_id, std::string(c), settings, conversation);
  // The page goes through the same decision as the chat, with the channel "web".
  f.has_code = true;
  f.inline_digits = false;
  f.conversation_channel = conversation.form.channel;
  const std::optional<std::string> job_id = f.job_id;
  ProcessMessageResult fin;
  try {
    fin = run_engine(services, session_id, std::move(f), settings, std::string(c), conversation.form);
  } catch (const std::exception& e) {
    return web_failure(e);
  }
  if (!fin.delivery_id) {
    try {
      WebConversation now = conversation;
      {
        auto guard = services.db->lock();
        auto& conn = guard.conn();
        if (ver::pending_link(conn, session_id)) return WebLinkPending{fin.reply};
        // Refused because another form confirmed this very code a moment before: that one's
        // outcome is this one's too.
        if (fin.reply == kCodeRefusedText) {
          now.state = ver::get_session_state(conn, session_id).first;
          now.confirmed_hash = ver::confirmed_code_hash(conn, session_id);
          now.pending = ver::pending_link(conn, session_id);
          now.attempts = 0;
        }
      }
      if (fin.reply == kCodeRefusedText && confirmed_before(now) && ver::otp_matches(std::string(c), *now.confirmed_hash))
        return retyped_code(services, session_id, std::string(c), settings, now);
    } catch (const std::exception& e) {
      return web_failure(e);
    }
  }
  return download_page(services, settings, fin, job_id);
}

}  // namespace vellano::mail::handler
