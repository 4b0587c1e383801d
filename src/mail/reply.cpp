/*
 * Stores the engine's answer to a customer and then sends it. answer writes the state and the
 * outbound message in one transaction, lets the lock go and only then calls send_reply, so a slow
 * mail server or relay does not hold up the database. PendingReply carries copies of what the send
 * needs across that gap.
 */
#include "mail/reply.h"

#include "mail/smtp.h"
#include "mail/whatsapp.h"
#include "support/error.h"
#include "support/log.h"
#include "verification/sessions.h"

namespace vellano::mail::handler {

namespace ver = verification;
using verification::SessionState;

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
    // An outcome without a write leaves the session's state as it is. The state returned below is
    // the one the outcome reports, which is held apart from the one written here.
    if (out.write) ver::update_session_state(conn, session_id, out.write->state, out.write->job_id);
    pending = reply_customer(conn, settings, channel, sender, session_id, out.reply, out.suppress_email);
    tx.commit();
  }
  send_reply(pending);
  return result_of(session_id, out.reply, out.reported, out.reported_job, std::nullopt);
}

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

PendingReply reply_customer(db::Connection& conn, const StepSettings& settings, const std::string& channel,
                            const std::string& sender, const std::string& session_id, const std::string& text,
                            bool suppress_email) {
  // Stored first: if this throws, no PendingReply is returned and nothing is sent.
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
      // Thrown inside the try so that an unreadable secret store is logged like a failed send,
      // without contacting the relay.
      if (p.settings.secret_error) throw support::Error(*p.settings.secret_error);
      whatsapp::send_whatsapp_message(p.settings.values, p.sender, p.text);
    } catch (const std::exception& e) {
      // The reply stays in the conversation as an outbound message even though the send failed;
      // there is no second try here.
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

}  // namespace vellano::mail::handler
