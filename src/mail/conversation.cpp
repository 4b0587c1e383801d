#include "mail/conversation.h"

#include <cstdint>
#include <optional>

#include "customer_copy/customer_copy.h"
#include "mail/decision.h"
#include "mail/owed_link.h"
#include "mail/steps.h"
#include "verification/otp.h"
#include "verification/sessions.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace vellano::mail::handler {

using verification::SessionState;
namespace ver = verification;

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

}  // namespace vellano::mail::handler
