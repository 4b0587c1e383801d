#include "mail/steps.h"

#include <fmt/format.h>

#include "activity/activity.h"
#include "branding/presets.h"
#include "delivery/records.h"
#include "delivery/server.h"
#include "mail/finalize.h"
#include "mail/owed_link.h"
#include "mail/smtp.h"
#include "scanner/contact_update.h"
#include "support/error.h"
#include "support/log.h"
#include "verification/otp.h"
#include "verification/sessions.h"
#include "wedding/records.h"
#include "wedding/repository.h"
#include "wedding/search.h"

namespace vellano::mail::handler {

using verification::SessionState;
namespace ver = verification;

namespace {

bool deliver_code(const StepSettings& settings, const std::string& to, const std::string& code,
                  const std::string& link, const customer_copy::CodeRequester& requester) {
  if (settings.secret_error) {
    support::log_line("OTP e-posta gönderilemedi: {}", *settings.secret_error);
    return false;
  }
  return smtp::deliver_otp(settings.values, to, code, link, requester);
}

// Whether the conversation's latest reply holds `text`. A failing read counts as no.
bool latest_reply_holds(const Services& services, const std::string& session_id, const std::string& text) {
  try {
    auto guard = services.db->lock();
    auto st = guard->prepare(
        "SELECT content FROM messages WHERE session_id = ?1 AND direction = 'outbound' ORDER BY created_at DESC, "
        "rowid DESC LIMIT 1");
    st.bind(1, session_id);
    if (!st.step()) return false;
    return st.opt_text(0).value_or("").find(text) != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

// The state write of a Quiet outcome, without a reply.
ProcessMessageResult quiet(const Services& services, const std::string& session_id, const decision::Outcome& out) {
  if (out.write) {
    auto guard = services.db->lock();
    ver::update_session_state(guard.conn(), session_id, out.write->state, out.write->job_id);
  }
  return result_of(session_id, "", out.reported, out.reported_job, std::nullopt);
}

std::string channel_name_tr(const std::string& channel) {
  if (channel == "whatsapp") return "WhatsApp";
  if (channel == "email") return "e-posta";
  return channel;
}

// What the decision's outcome asks for: the result to return, or none when a finalisation
// failed in a way the decision answers (the failure is then in `f` for the next round).
std::optional<ProcessMessageResult> act_on_outcome(const Services& services, const std::string& session_id,
                                                   decision::Facts& f, const decision::Outcome& out,
                                                   const StepSettings& settings, const std::optional<WebForm>& web) {
  if (out.kind == decision::Outcome::Kind::Defer) {
    ProcessMessageResult r = result_of(session_id, "", out.reported, out.reported_job, std::nullopt);
    r.deferred = true;
    return r;
  }
  if (out.kind == decision::Outcome::Kind::Quiet) return quiet(services, session_id, out);
  if (out.kind == decision::Outcome::Kind::Silent)
    return result_of(session_id, "", out.reported, out.reported_job, std::nullopt);
  if (out.kind == decision::Outcome::Kind::Reply) {
    if (!web) return answer(services, settings, session_id, f.channel, f.sender, out);
    if (out.write) {
      auto guard = services.db->lock();
      ver::update_session_state(guard.conn(), session_id, out.write->state, out.write->job_id);
    }
    return result_of(session_id, out.reply, out.reported, out.reported_job, std::nullopt);
  }
  try {
    if (web)
      return finalize_delivery_inner(services, session_id, web->channel, web->sender, out.finalize_job, true, settings);
    return finalize_delivery_inner(services, session_id, f.channel, f.sender, out.finalize_job, false, settings);
  } catch (const std::exception& e) {
    if (!out.answer_failure) throw;
    f.finalize_error = e.what();
    f.finalize_error_kind = support::kind_of(e);
    return std::nullopt;
  }
}

// Whether the typed code is the conversation's; a right one is kept (as its hash) so that
// the same code typed again on the page is known for what it is (the link that follows,
// the delivery made). bcrypt runs without the mutex.
bool confirm_code(const Services& services, const std::string& session_id, const std::string& code) {
  const bool confirmed = ver::confirm_otp(*services.db, session_id, code);
  if (confirmed) {
    try {
      const std::string hash = ver::hash_otp(code);
      auto guard = services.db->lock();
      ver::keep_confirmed_code(guard.conn(), session_id, hash);
    } catch (const std::exception& e) {
      support::log_line("Doğrulanan kod saklanamadı: {}", e.what());
    }
  }
  return confirmed;
}

// The conversation becomes "VERIFIED"; in the chat, when the decision says so, a
// placeholder contact of the job takes the sender's own: the code went to the address on
// record, so the sender is proved.
void write_verified(const Services& services, const std::string& session_id, const decision::Facts& f,
                    const decision::Need& n, bool web) {
  auto guard = services.db->lock();
  auto& conn = guard.conn();
  db::Transaction tx(conn);
  ver::update_session_state(conn, session_id, SessionState::Verified, n.job_id);
  if (n.update_contact && n.job_id && !web) {
    db::Transaction inner(conn);
    try {
      scanner::auto_import::update_contact_if_placeholder(
          conn, *n.job_id, f.sender, f.channel == "whatsapp" ? std::optional(f.sender) : std::nullopt);
      inner.commit();
    } catch (const std::exception& e) {
      inner.rollback();
      support::log_line("Müşteri iletişim bilgisi güncellenemedi: {}", e.what());
    }
  }
  tx.commit();
}

// Draws and stores a new code; its outcome goes into `f`. Returns the drawn code when it
// was stored, otherwise nothing (empty).
std::string issue_code(const Services& services, const std::string& session_id, decision::Facts& f) {
  std::string issued = ver::generate_otp();
  try {
    ver::store_otp(*services.db, session_id, issued);
    f.code = decision::CodeIssue::Stored;
  } catch (const ver::OtpLimitError&) {
    issued.clear();
    f.code = decision::CodeIssue::Limited;
  } catch (const ver::OtpBlockedError& e) {
    issued.clear();
    f.code = decision::CodeIssue::Blocked;
    f.block_minutes = e.minutes_left;
    f.block_notice = e.first_notice;
  }
  return issued;
}

// The studio sees every code asked for by someone who is not on the job's record.
void log_unlisted_request(const Services& services, const std::string& job_id, const decision::Facts& f) {
  try {
    auto guard = services.db->lock();
    activity::log_activity(
        guard.conn(), job_id, std::nullopt, "verification_code_requested",
        fmt::format("Kayıtlı olmayan bir gönderen doğrulama kodu istedi ({}: {}); kod kayıtlı e-posta "
                    "adresine gönderildi.",
                    channel_name_tr(f.channel), f.sender));
  } catch (const std::exception& e) {
    support::log_line("Etkinlik kaydı yazılamadı: {}", e.what());
  }
}

// Finds out what the decision needs and puts the answer into `f`. `issued` carries the
// drawn code from IssueCode to SendCodeMail, which clears it.
void fulfil_need(const Services& services, const std::string& session_id, decision::Facts& f,
                 const decision::Need& n, const StepSettings& settings, const std::optional<std::string>& code,
                 const std::optional<WebForm>& web, std::string& issued) {
  using K = decision::Need::Kind;
  switch (n.kind) {
    case K::ConfirmCode:
      f.code_confirmed = confirm_code(services, session_id, code.value_or(""));
      break;
    case K::ReadJob: {
      auto guard = services.db->lock();
      f.job = wedding::repository::get_wedding(guard.conn(), f.job_id.value_or(""));
      break;
    }
    case K::Search: {
      // Read under the mutex, parsed after it: a long text must not stall the database.
      std::vector<wedding::Wedding> jobs;
      {
        auto guard = services.db->lock();
        f.search_text = build_search_text(guard.conn(), session_id, f.text);
        jobs = wedding::repository::list_weddings(guard.conn(), std::nullopt);
      }
      f.hits = wedding::search::search_jobs_from_message(jobs, *f.search_text);
      break;
    }
    case K::RegisterEmpty: {
      auto guard = services.db->lock();
      try {
        f.register_empty = wedding::repository::list_weddings(guard.conn(), std::nullopt).empty();
      } catch (const std::exception&) {
        f.register_empty = true;  // an unreadable list counts as an empty one
      }
      break;
    }
    case K::Contact:
      f.contact = ver::verify_contact(*n.job, f.channel, f.sender);
      break;
    case K::CodeAloneTold: {
      auto guard = services.db->lock();
      f.code_alone_told = guard->query_row(
          "SELECT COUNT(*) FROM messages WHERE session_id = ?1 AND direction = 'outbound' AND content = ?2",
          [](const db::Statement& st) { return st.int64(0) > 0; }, session_id,
          std::string(decision::kCodeAloneText));
      break;
    }
    case K::AskedBefore: {
      // The questions the conversation was sent, so that one is not sent again word for word.
      auto guard = services.db->lock();
      f.asked_before = guard->query_row(
          "SELECT COUNT(*) FROM messages WHERE session_id = ?1 AND direction = 'outbound' AND content = ?2",
          [](const db::Statement& st) { return st.int64(0) > 0; }, session_id, n.text);
      break;
    }
    case K::MarkLinkPending: {
      std::optional<ver::PendingLink> owed;
      {
        auto guard = services.db->lock();
        ver::mark_link_pending(guard.conn(), session_id, web.has_value());
        owed = ver::pending_link(guard.conn(), session_id);
      }
      f.link_pending_marked = true;
      // The failure that made the link owed is the first cause it waits for.
      if (owed && f.finalize_error) {
        const support::Error failure(*f.finalize_error, f.finalize_error_kind.value_or(
                                                            decision::delivery_error_kind_of_message(*f.finalize_error)));
        note_first_wait(services, *owed, failure);
      }
      break;
    }
    case K::LiveLink:
      f.live_link = require_live_verify_link(services, settings.values, session_id);
      if (!f.live_link->link) f.link_down_told = latest_reply_holds(services, session_id, f.live_link->text);
      break;
    case K::Gate:
      f.gate_refusal = ensure_delivery_allowed(services, session_id, n.job_id, settings.values);
      break;
    case K::LatestLink: {
      auto guard = services.db->lock();
      f.latest_link = delivery::latest_sent_delivery_link(guard.conn(), n.job_id.value_or(""));
      break;
    }
    case K::WriteVerified:
      write_verified(services, session_id, f, n, web.has_value());
      f.verified_written = true;
      break;
    case K::WriteConfirmed: {
      auto guard = services.db->lock();
      ver::update_session_state(guard.conn(), session_id, SessionState::WeddingConfirmed, n.job_id);
      f.confirmed_written = true;
      break;
    }
    case K::IssueCode:
      issued = issue_code(services, session_id, f);
      break;
    case K::SendCodeMail:
      f.code_mail_sent = deliver_code(settings, n.email, issued, n.link, {f.channel, f.sender});
      issued.clear();
      if (*f.code_mail_sent && n.unlisted_sender && n.job_id) log_unlisted_request(services, *n.job_id, f);
      break;
  }
}

}  // namespace

// The engine's loop: ask the decision, do what it needs, until it gives the outcome.
ProcessMessageResult run_engine(const Services& services, const std::string& session_id, decision::Facts f,
                                const StepSettings& settings, const std::optional<std::string>& code,
                                const std::optional<WebForm>& web) {
  std::string issued;  // the drawn code, only between store_otp and the code e-mail
  for (;;) {
    const decision::Decision d = decision::hold_for_link(f, decision::decide(f));
    if (d.need) {
      fulfil_need(services, session_id, f, *d.need, settings, code, web, issued);
    } else if (auto result = act_on_outcome(services, session_id, f, d.outcome, settings, web)) {
      return *result;
    }
  }
}

decision::Facts facts_for(const std::string& channel, const std::string& sender, const std::string& text,
                          const StepSettings& settings, SessionState st, const std::optional<std::string>& job) {
  decision::Facts f;
  f.channel = channel;
  f.sender = sender;
  f.text = text;
  f.preset = std::string(branding::normalize_preset(settings.values.workspace_preset));
  f.studio_name = settings.values.photographer_name;
  f.state = st;
  f.job_id = job;
  f.inline_digits = !decision::find_code(text) && decision::has_six_digit_number(text);
  return f;
}

std::string build_search_text(db::Connection& conn, const std::string& session_id, const std::string& current) {
  std::vector<std::string> kept;
  // Each text only as far as the search reads it; the stored messages stay whole.
  auto keep = [&](std::string_view whole) {
    const std::string s(wedding::search::searched_part(whole));
    for (const auto& k : kept)
      if (k == s) return;
    kept.push_back(s);
  };
  try {
    auto st = conn.prepare(
        "SELECT content FROM messages WHERE session_id = ?1 AND direction = 'inbound' ORDER BY created_at ASC, "
        "rowid ASC LIMIT 10");
    st.bind(1, session_id);
    while (st.step()) {
      try {
        if (auto c = st.opt_text(0)) keep(*c);
      } catch (const std::exception&) {
        // a row that cannot be read is skipped
      }
    }
  } catch (const std::exception&) {
    // no stored texts
  }
  keep(current);
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += ' ';
    out += kept[i];
  }
  return out;
}

decision::LiveLink require_live_verify_link(const Services& services, const settings::AppSettings& settings,
                                            const std::string& session_id) {
  try {
    const std::string base = services.public_base(settings);
    if (!base.empty() && services.link_issuer)
      return decision::LiveLink{services.link_issuer->build_verify_link(session_id, base), {}};
  } catch (const std::exception&) {
    // told to the customer below
  }
  return decision::LiveLink{std::nullopt, decision::kLinkInactiveText};
}

std::string build_otp_reply_to_sender(const customer_copy::CustomerCopy& copy, const wedding::Wedding& job,
                                      const std::string& channel, const std::string& sender,
                                      const std::string& email, const std::string& verify_link,
                                      bool code_mail_failed) {
  return decision::otp_reply_to_sender(copy, job, channel, sender, email, verify_link, code_mail_failed);
}

}  // namespace vellano::mail::handler
