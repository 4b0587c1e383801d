#include "mail/handler.h"

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "activity/activity.h"
#include "branding/presets.h"
#include "db/file_types.h"
#include "delivery/records.h"
#include "delivery/server.h"
#include "mail/link_wait.h"
#include "mail/smtp.h"
#include "mail/whatsapp.h"
#include "scanner/contact_update.h"
#include "scanner/scan.h"
#include "support/error.h"
#include "support/log.h"
#include "support/url.h"
#include "turkish/text.h"
#include "verification/otp.h"
#include "verification/sessions.h"
#include "wedding/gate.h"
#include "wedding/records.h"
#include "wedding/repository.h"
#include "wedding/search.h"

namespace vellano::mail::handler {

namespace {

using verification::SessionState;
namespace ver = verification;

ProcessMessageResult result_of(const std::string& session_id, const std::string& reply, SessionState state,
                               const std::optional<std::string>& job, const std::optional<std::string>& delivery) {
  return ProcessMessageResult{session_id, reply, ver::session_state_str(state), job, delivery, false};
}

// Stores the reply with its state write in one transaction, then sends it unlocked.
ProcessMessageResult answer(const Services& services, const StepSettings& settings, const std::string& session_id,
                            const std::string& channel, const std::string& sender, const decision::Outcome& out) {
  PendingReply pending;
  {
    auto guard = services.db->lock();
    auto& conn = guard.conn();
    db::Transaction tx(conn);
    if (out.write) ver::update_session_state(conn, session_id, out.write->state, out.write->job_id);
    pending = reply_customer(conn, settings, channel, sender, session_id, out.reply, out.suppress_email);
    tx.commit();
  }
  send_reply(pending);
  return result_of(session_id, out.reply, out.reported, out.reported_job, std::nullopt);
}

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

// The web form drives the same decision with the channel "web"; its answers are shown on
// the page, never stored in the conversation or sent, and a finalisation runs with the
// conversation's own channel and sender.
struct WebForm {
  std::string channel;
  std::string sender;
};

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
        if (auto wait = wait_of_failure(services, *owed, failure)) note_wait(services, *owed, wait->first, wait->second);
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

// The engine's loop: ask the decision, do what it needs, until it gives the outcome.
ProcessMessageResult run_engine(const Services& services, const std::string& session_id, decision::Facts f,
                                const StepSettings& settings, const std::optional<std::string>& code,
                                const std::optional<WebForm>& web = std::nullopt) {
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

// One finalisation per conversation at a time, process-wide. Taken after the database
// mutex when both are held; waiting happens with this mutex alone.
struct Running {
  bool done = false;
  std::optional<ProcessMessageResult> result;
  std::optional<std::string> error;
  support::ErrorKind error_kind = support::ErrorKind::Unclassified;
};
std::mutex g_running_mu;
std::condition_variable g_running_cv;
std::map<std::string, std::shared_ptr<Running>> g_running;

// Publishes the outcome of the finalisation it guards and lets the waiters go.
class RunningClaim {
 public:
  RunningClaim(std::string session_id, std::shared_ptr<Running> r) : id_(std::move(session_id)), r_(std::move(r)) {}
  ~RunningClaim() {
    std::lock_guard lk(g_running_mu);
    if (!r_->done) {
      r_->done = true;
      if (!r_->result && !r_->error) r_->error = "Teslimat tamamlanamadı.";
    }
    g_running.erase(id_);
    g_running_cv.notify_all();
  }
  void succeed(const ProcessMessageResult& res) {
    std::lock_guard lk(g_running_mu);
    r_->result = res;
  }
  // The waiters rethrow the failure as one of ours: a foreign one gets the kind its
  // message reads as.
  void fail(const std::exception& e) {
    std::lock_guard lk(g_running_mu);
    r_->error = e.what();
    r_->error_kind = support::kind_of(e).value_or(decision::delivery_error_kind_of_message(e.what()));
  }

 private:
  std::string id_;
  std::shared_ptr<Running> r_;
};

// The delivery already made for a closed conversation, with the reply it was answered.
std::optional<ProcessMessageResult> earlier_delivery(db::Connection& conn, const std::string& session_id) {
  auto st = conn.prepare(
      "SELECT id, wedding_id FROM deliveries WHERE session_id = ?1 ORDER BY created_at DESC, rowid DESC LIMIT 1");
  st.bind(1, session_id);
  if (!st.step()) return std::nullopt;
  const std::string delivery_id = st.text(0);
  const std::string job = st.text(1);
  std::string reply;
  auto m = conn.prepare(
      "SELECT content FROM messages WHERE session_id = ?1 AND direction = 'outbound' ORDER BY created_at DESC, "
      "rowid DESC LIMIT 1");
  m.bind(1, session_id);
  if (m.step()) reply = m.opt_text(0).value_or("");
  return result_of(session_id, reply, SessionState::Delivered, job, delivery_id);
}

std::optional<support::Error> delivery_refusal(const Services& services, const std::string& session_id,
                                               const std::optional<std::string>& wedding_id,
                                               const settings::AppSettings& settings);

ProcessMessageResult run_finalization(const Services& services, const std::string& session_id,
                                      const std::string& channel, const std::string& sender,
                                      const std::string& job_id, bool web, const StepSettings& settings) {
  const auto copy = customer_copy::customer_copy(settings.values.workspace_preset);
  wedding::Wedding job;
  {
    auto guard = services.db->lock();
    job = wedding::repository::get_wedding(guard.conn(), job_id);
  }
  if (auto refusal = delivery_refusal(services, session_id, job_id, settings.values)) throw *refusal;
  const auto check = ver::verify_contact(job, channel, sender);
  if (check.no_contact) throw support::Error(check.message);
  try {
    scanner::scan_wedding(*services.db, job_id);
  } catch (const std::exception& e) {
    support::log_line("Teslimat öncesi tarama başarısız: {}", e.what());
  }
  std::string base;
  try {
    base = services.public_base(settings.values);
  } catch (const support::Error& e) {
    // Whatever the reason, no customer link can be issued now: one kind for all of them.
    throw support::Error(e.what(), support::ErrorKind::LinkUnreachable);
  }
  const auto made = services.make_delivery(job_id, session_id, channel, base);

  const std::string display = copy.project_display_name(job);
  // The counts told are the package's own, as packaged.
  const auto [photos, videos] = [&] {
    auto guard = services.db->lock();
    return delivery::package_counts(guard.conn(), made.id);
  }();
  const std::string link = made.link_url.value_or("");

  // The link goes to the job's address on record, and to the conversation's sender only
  // when that sender is proved: a number or address on record, or (in the chat) the code
  // typed back. A code confirmed on the web form proves the mailbox, not the sender.
  const bool proved = !web || ver::verify_contact(job, channel, sender).matched;
  bool mail_sent = false;
  std::string mailed_to;
  if (web || channel != "whatsapp") {
    mailed_to = web || channel != "email" ? job.email_primary : sender;
    try {
      if (settings.secret_error) throw support::Error(*settings.secret_error);
      smtp::send_delivery_email(settings.values, mailed_to, display, photos, videos, link);
      mail_sent = true;
    } catch (const std::exception& e) {
      support::log_line("Delivery email failed: {}", e.what());
    }
  }
  const bool sender_has_mail =
      mail_sent && ver::conversation_key("email", mailed_to) == ver::conversation_key("email", sender);
  const std::string gallery = services.link_issuer->build_gallery_link(job_id, base);
  const std::string reply =
      proved ? copy.delivery_complete_message(job, photos, videos, link, gallery) : std::string(kLinkToRecordText);
  PendingReply pending;
  {
    auto guard = services.db->lock();
    auto& conn = guard.conn();
    db::Transaction tx(conn);
    ver::update_session_state(conn, session_id, SessionState::Delivered, job_id);
    ver::clear_link_pending(conn, session_id);
    pending = reply_customer(conn, settings, channel, sender, session_id, reply,
                             proved && (web ? sender_has_mail : mail_sent));
    tx.commit();
  }
  send_reply(pending);
  return result_of(session_id, reply, SessionState::Delivered, job_id, made.id);
}

}  // namespace

StepSettings load_step_settings(db::Connection& conn) {
  try {
    return StepSettings{settings::load_settings(conn), std::nullopt};
  } catch (const std::exception& e) {
    // Told apart from a database failure by the read without secrets, which throws that.
    StepSettings s{settings::load_settings_without_secrets(conn), std::string(e.what())};
    support::log_line("Gizli ayarlar okunamadı; gönderimler bu adımda yapılamayacak: {}", e.what());
    return s;
  }
}

namespace {

// Takes a deferred message back: its inbound text goes, the claim is released, and a
// conversation this very message opened goes too (the next try opens it again). The
// state the step wrote stays: the retried message reaches the same point.
void take_back(const Services& services, const std::string& session_id, std::int64_t inbound_row,
               bool opened_here, const IntakeRelease& release) {
  auto guard = services.db->lock();
  auto& conn = guard.conn();
  db::Transaction tx(conn);
  conn.execute("DELETE FROM messages WHERE rowid = ?1 AND session_id = ?2", inbound_row, session_id);
  release(conn);
  if (opened_here)
    conn.execute(
        "DELETE FROM message_sessions WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM messages WHERE session_id = ?1)",
        session_id);
  tx.commit();
}

// A message in a conversation owed its link.
ProcessMessageResult answer_owed_link(const Services& services, const StepSettings& settings,
                                      const ver::PendingLink& owed) {
  if (auto sent = send_pending_link(services, owed.session_id)) return *sent;
  const auto copy = customer_copy::customer_copy(settings.values.workspace_preset);
  wedding::Wedding job;
  {
    auto guard = services.db->lock();
    job = wedding::repository::get_wedding(guard.conn(), owed.wedding_id);
  }
  decision::Outcome out;
  out.reply = decision::link_follows_text(copy, job, owed.web, owed.channel, owed.sender);
  out.reported = SessionState::Verified;
  out.reported_job = owed.wedding_id;
  return answer(services, settings, owed.session_id, owed.channel, owed.sender, out);
}

ProcessMessageResult rule_based(const Services& services, const std::string& session_id, const std::string& channel,
                                const std::string& sender, const std::string& text, const StepSettings& settings,
                                bool may_defer) {
  std::pair<SessionState, std::optional<std::string>> stored;
  {
    auto guard = services.db->lock();
    stored = ver::get_session_state(guard.conn(), session_id);
  }
  decision::Facts f = facts_for(channel, sender, text, settings, stored.first, stored.second);
  f.link_pending = may_defer;
  return run_engine(services, session_id, std::move(f), settings, std::nullopt);
}

}  // namespace

ProcessMessageResult handle_inbound_message(const Services& services, const std::string& channel,
                                            const std::string& sender, const std::string& text,
                                            const IntakeClaim& claim, const IntakeRelease& release) {
  StepSettings settings;
  std::string session_id;
  std::pair<SessionState, std::optional<std::string>> stored;
  std::int64_t inbound_row = 0;
  bool opened_here = false;
  std::optional<ver::PendingLink> owed;
  {
    auto guard = services.db->lock();
    auto& conn = guard.conn();
    db::Transaction tx(conn);
    settings = load_step_settings(conn);
    session_id = ver::get_or_create_session(conn, channel, sender);
    if (claim && claim(conn) == ClaimOutcome::AlreadyHandled) {
      ProcessMessageResult r;
      r.already_handled = true;
      return r;  // the transaction rolls back: nothing of this step is stored
    }
    if (release) {
      opened_here = conn.query_row("SELECT NOT EXISTS (SELECT 1 FROM messages WHERE session_id = ?1)",
                                   [](const db::Statement& st) { return st.int64(0) != 0; }, session_id);
    }
    ver::add_message(conn, session_id, "inbound", text);
    inbound_row = conn.last_insert_rowid();
    stored = ver::get_session_state(conn, session_id);
    owed = ver::pending_link(conn, session_id);
    tx.commit();
  }
  // A customer proved before is not asked again: the owed link goes now if it can, else
  // the customer hears that it follows.
  if (owed) return answer_owed_link(services, settings, *owed);
  // Only a message that will be offered again may wait for the tunnel.
  const bool may_defer = release && services.link_pending && services.link_pending();
  const auto code = decision::find_code(text);
  ProcessMessageResult r;
  if (!(code && stored.first == SessionState::OtpPending)) {
    r = rule_based(services, session_id, channel, sender, text, settings, may_defer);
  } else {
    decision::Facts f = facts_for(channel, sender, text, settings, stored.first, stored.second);
    f.has_code = true;
    f.link_pending = may_defer;
    r = run_engine(services, session_id, std::move(f), settings, code);
  }
  if (r.deferred) take_back(services, session_id, inbound_row, opened_here, release);
  return r;
}

ProcessMessageResult handle_rule_based(const Services& services, const std::string& session_id,
                                       const std::string& channel, const std::string& sender,
                                       const std::string& text, const StepSettings& settings) {
  return rule_based(services, session_id, channel, sender, text, settings, false);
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

PendingReply reply_customer(db::Connection& conn, const StepSettings& settings, const std::string& channel,
                            const std::string& sender, const std::string& session_id, const std::string& text,
                            bool suppress_email) {
  ver::add_message(conn, session_id, "outbound", text);
  PendingReply p;
  p.settings = settings;
  p.channel = channel;
  p.sender = sender;
  p.text = text;
  p.send_whatsapp = channel == "whatsapp";
  p.send_email = channel == "email" && !suppress_email;
  return p;
}

void send_reply(const PendingReply& p) {
  if (p.send_whatsapp) {
    try {
      if (p.settings.secret_error) throw support::Error(*p.settings.secret_error);
      whatsapp::send_whatsapp_message(p.settings.values, p.sender, p.text);
    } catch (const std::exception& e) {
      support::log_line("WhatsApp cevabı gönderilemedi ({}): {}", p.sender, e.what());
    }
  } else if (p.send_email) {
    try {
      if (p.settings.secret_error) throw support::Error(*p.settings.secret_error);
      smtp::send_customer_reply(p.settings.values, p.sender, p.text, smtp::Origin::Automatic);
    } catch (const std::exception& e) {
      support::log_line("Müşteri cevap e-postası gönderilemedi ({}): {}", p.sender, e.what());
    }
  }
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

namespace {

// The gate's refusal as the error finalisation fails with: the texts saying the job was
// not found are of that kind.
std::optional<support::Error> delivery_refusal(const Services& services, const std::string& session_id,
                                               const std::optional<std::string>& wedding_id,
                                               const settings::AppSettings& settings) {
  const auto copy = customer_copy::customer_copy(settings.workspace_preset);
  auto not_found = [](std::string text) { return support::Error(std::move(text), support::ErrorKind::NotFound); };
  auto refused = [](std::string text) { return support::Error(std::move(text)); };
  if (!wedding_id) return not_found(copy.project_not_found_error());
  try {
    auto guard = services.db->lock();
    auto& conn = guard.conn();
    std::optional<std::pair<SessionState, std::optional<std::string>>> st;
    try {
      st = ver::get_session_state(conn, session_id);
    } catch (const std::exception&) {
      // read like a conversation that is not verified
    }
    if (st && st->first == SessionState::Verified && st->second == wedding_id) {
      try {
        wedding::repository::get_wedding(conn, *wedding_id);
        return std::nullopt;
      } catch (const std::exception&) {
        return not_found(copy.project_not_found_error());
      }
    }
    const std::string text = build_search_text(conn, session_id, "");
    std::optional<std::vector<wedding::Wedding>> jobs;
    try {
      jobs = wedding::repository::list_weddings(conn, std::nullopt);
    } catch (const std::exception&) {
      // read as no match
    }
    guard.unlock();  // the text is parsed below, without the mutex
    namespace search = wedding::search;
    const auto gate = wedding::gate::check_delivery_gate(jobs, settings.workspace_preset, text, *wedding_id);
    using Kind = wedding::gate::DeliveryGate::Kind;
    switch (gate.kind) {
      case Kind::Allowed:
        return std::nullopt;
      case Kind::MissingDetails:
        return refused(copy.targeted_clarification_message(gate.gaps, false, false));
      case Kind::NoMatch:
        return not_found(copy.not_found_message());
      case Kind::Ambiguous:
        // The gate knows only that two jobs fit alike, not what they share, so the question
        // claims no shared date.
        return refused(copy.targeted_clarification_message(wedding::gate::analyze_search_gaps(text), true, false));
      case Kind::OtherWedding:
      case Kind::WeakMatch:
        return refused(copy.targeted_clarification_message(wedding::gate::analyze_search_gaps(text), false, false));
    }
  } catch (const std::exception& e) {
    support::log_line("Teslimat kontrolü yapılamadı: {}", e.what());
  }
  return not_found(copy.project_not_found_error());
}

}  // namespace

std::optional<std::string> ensure_delivery_allowed(const Services& services, const std::string& session_id,
                                                   const std::optional<std::string>& wedding_id,
                                                   const settings::AppSettings& settings) {
  if (auto refusal = delivery_refusal(services, session_id, wedding_id, settings)) return refusal->what();
  return std::nullopt;
}

ProcessMessageResult finalize_delivery_inner(const Services& services, const std::string& session_id,
                                             const std::string& channel, const std::string& sender,
                                             const std::optional<std::string>& wedding_id, bool web) {
  StepSettings settings;
  {
    auto guard = services.db->lock();
    settings = load_step_settings(guard.conn());
  }
  return finalize_delivery_inner(services, session_id, channel, sender, wedding_id, web, settings);
}

ProcessMessageResult finalize_delivery_inner(const Services& services, const std::string& session_id,
                                             const std::string& channel, const std::string& sender,
                                             const std::optional<std::string>& wedding_id, bool web,
                                             const StepSettings& settings) {
  const auto copy = customer_copy::customer_copy(settings.values.workspace_preset);
  std::shared_ptr<Running> mine, theirs;
  std::string job_id;
  {
    auto guard = services.db->lock();
    auto& conn = guard.conn();
    std::pair<SessionState, std::optional<std::string>> st;
    try {
      st = ver::get_session_state(conn, session_id);
    } catch (const std::exception&) {
      throw support::Error(copy.project_not_found_error(), support::ErrorKind::NotFound);
    }
    const std::optional<std::string> job = wedding_id ? wedding_id : st.second;
    if (!job) throw support::Error(copy.project_not_found_error(), support::ErrorKind::NotFound);
    job_id = *job;
    std::lock_guard lk(g_running_mu);
    if (auto it = g_running.find(session_id); it != g_running.end()) {
      theirs = it->second;
    } else if (st.first == SessionState::Delivered) {
      if (auto earlier = earlier_delivery(conn, session_id)) return *earlier;
      throw support::Error(kNotVerifiedText);
    } else if (st.first != SessionState::Verified) {
      throw support::Error(kNotVerifiedText);
    } else {
      mine = std::make_shared<Running>();
      g_running.emplace(session_id, mine);
    }
  }
  if (theirs) {
    std::unique_lock lk(g_running_mu);
    g_running_cv.wait(lk, [&] { return theirs->done; });
    if (theirs->result) return *theirs->result;
    if (!theirs->error) throw support::Error(kNotVerifiedText);
    throw support::Error(*theirs->error, theirs->error_kind);
  }
  RunningClaim claim(session_id, mine);
  try {
    auto res = run_finalization(services, session_id, channel, sender, job_id, web, settings);
    claim.succeed(res);
    return res;
  } catch (const std::exception& e) {
    claim.fail(e);
    throw;
  }
}

std::string friendly_delivery_error(const std::exception& error, const customer_copy::CustomerCopy& copy) {
  if (const auto kind = support::kind_of(error)) return decision::friendly_delivery_error(*kind, error.what(), copy);
  // Not one of our errors: its message is all there is to go by.
  return decision::friendly_delivery_error(error.what(), copy);
}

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
