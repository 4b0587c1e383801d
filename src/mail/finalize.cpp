#include "mail/finalize.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "delivery/records.h"
#include "delivery/server.h"
#include "mail/reply_thread.h"
#include "mail/smtp.h"
#include "mail/steps.h"
#include "scanner/scan.h"
#include "support/error.h"
#include "support/log.h"
#include "verification/otp.h"
#include "verification/sessions.h"
#include "wedding/gate.h"
#include "wedding/records.h"
#include "wedding/repository.h"
#include "wedding/search.h"

namespace vellano::mail::handler {

using verification::SessionState;
namespace ver = verification;

namespace {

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

// Whether the conversation's sender is one of the job's own addresses or numbers (the
// gate then reads the names by the text's length); a row that cannot be read is a sender
// not on record.
bool sender_on_record(db::Connection& conn, const std::string& session_id, const std::string& wedding_id) {
  try {
    const auto [channel, sender] = conn.query_row(
        "SELECT channel, sender_id FROM message_sessions WHERE id = ?1",
        [](const db::Statement& r) { return std::pair(r.text(0), r.text(1)); }, session_id);
    return ver::verify_contact(wedding::repository::get_wedding(conn, wedding_id), channel, sender).matched;
  } catch (const std::exception&) {
    return false;
  }
}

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
    const bool on_record = sender_on_record(conn, session_id, *wedding_id);
    guard.unlock();  // the text is parsed below, without the mutex
    namespace search = wedding::search;
    const auto gate = wedding::gate::check_delivery_gate(jobs, settings.workspace_preset, text, *wedding_id, on_record);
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
  reply_thread::MailThread thread;
  const auto [photos, videos] = [&] {
    auto guard = services.db->lock();
    if (channel == "email") thread = reply_thread::of_conversation(guard.conn(), session_id);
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
    // To the e-mail sender it answers the sender's mail, in its thread.
    const bool to_sender =
        channel == "email" && ver::conversation_key("email", mailed_to) == ver::conversation_key("email", sender);
    try {
      if (settings.secret_error) throw support::Error(*settings.secret_error);
      smtp::send_delivery_email(settings.values, mailed_to, display, photos, videos, link,
                                to_sender ? thread : reply_thread::MailThread{});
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

}  // namespace vellano::mail::handler
