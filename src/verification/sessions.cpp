#include "verification/sessions.h"

#include "db/time.h"
#include "support/uuid.h"
#include "turkish/text.h"
#include "wedding/placeholders.h"
#include "wedding/repository.h"

namespace vellano::verification {

namespace {

std::string lower_trimmed(std::string_view s) { return turkish::unicode_lowercase(turkish::trim_unicode_space(s)); }

}  // namespace

std::string conversation_key(const std::string& channel, const std::string& sender) {
  if (channel == "whatsapp") return wedding::repository::normalize_phone(sender);
  if (channel == "email") return lower_trimmed(sender);
  return std::string(turkish::trim_unicode_space(sender));
}

std::string get_or_create_session(db::Connection& conn, const std::string& channel, const std::string& sender) {
  const std::string key = conversation_key(channel, sender);
  auto st = conn.prepare(
      "SELECT id FROM message_sessions WHERE channel = ?1 AND sender_id = ?2 AND state NOT IN ('DELIVERED', "
      "'BLOCKED', 'VERIFIED') ORDER BY updated_at DESC LIMIT 1");
  st.bind_all(channel, key);
  if (st.step()) return st.text(0);
  const std::string id = support::new_uuid_v4();
  const std::string now = db::now_iso();
  conn.execute(
      "INSERT INTO message_sessions (id, channel, sender_id, state, attempt_count, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, 'IDLE', 0, ?4, ?4)",
      id, channel, key, now);
  return id;
}

void add_message(db::Connection& conn, const std::string& session_id, const std::string& direction,
                 const std::string& content) {
  conn.execute("INSERT INTO messages (id, session_id, direction, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
               support::new_uuid_v4(), session_id, direction, content, db::now_iso());
}

std::pair<SessionState, std::optional<std::string>> get_session_state(db::Connection& conn,
                                                                      const std::string& session_id) {
  return conn.query_row(
      "SELECT state, wedding_id FROM message_sessions WHERE id = ?1",
      [](const db::Statement& st) {
        return std::make_pair(session_state_from_str(st.opt_text(0).value_or("")), st.opt_text(1));
      },
      session_id);
}

void update_session_state(db::Connection& conn, const std::string& session_id, SessionState state,
                          const std::optional<std::string>& wedding_id) {
  if (wedding_id)
    conn.execute("UPDATE message_sessions SET state = ?2, wedding_id = ?3, updated_at = ?4 WHERE id = ?1", session_id,
                 session_state_str(state), *wedding_id, db::now_iso());
  else
    conn.execute("UPDATE message_sessions SET state = ?2, updated_at = ?3 WHERE id = ?1", session_id,
                 session_state_str(state), db::now_iso());
}

ContactCheck verify_contact(const db::models::Wedding& job, const std::string& channel, const std::string& claim) {
  namespace ph = wedding::placeholders;
  if (ph::is_placeholder_email(job.email_primary)) return {kNoContactText, false, false, true};
  if (ph::is_placeholder_phone(job.phone_primary) && channel == "whatsapp") return {kNoPhoneText, false, false, true};
  const std::string c = lower_trimmed(claim);
  const bool email_match = c == lower_trimmed(job.email_primary) ||
                           (job.email_secondary && c == lower_trimmed(*job.email_secondary));
  const std::string claim_phone = wedding::repository::normalize_phone(claim);
  const bool phone_match =
      phones_match(claim_phone, wedding::repository::normalize_phone(job.phone_primary)) ||
      (job.phone_secondary && phones_match(claim_phone, wedding::repository::normalize_phone(*job.phone_secondary)));
  if (channel == "whatsapp") {
    if (phone_match) return {"Telefon numaranız kayıtlı düğün bilgileriyle eşleşti.", true, false, false};
    return {"Bu numara kayıtlı değil. Kayıtlı telefona doğrulama kodu gönderilecek.", false, true, false};
  }
  if (channel == "email") {
    if (email_match) return {"E-posta adresi doğrulandı. Güvenlik kodu gönderiliyor.", true, true, false};
    return {"Bu e-posta adresi kayıtlı değil. Kayıtlı e-postanıza doğrulama kodu göndereceğiz.", false, true, false};
  }
  if (email_match || phone_match) return {"İletişim bilgileri eşleşti.", true, true, false};
  return {"Kayıtlı iletişim bilgileriyle eşleşme bulunamadı.", false, true, false};
}

}  // namespace vellano::verification
