/*
 * Keeps the customer conversations in message_sessions and their messages, and compares a claimed
 * contact with a job's records. A sender is first reduced to a key, by which the open row is found
 * or created; later calls work on that row's id. After a code is confirmed, a row can be marked as
 * owed its link, listed as pending and cleared once the link went, and that mark also decides
 * whether a verified row still counts as open. No state is held here outside the database.
 */
#include "verification/sessions.h"

#include "db/time.h"
#include "support/uuid.h"
#include "turkish/text.h"
#include "wedding/placeholders.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace vellano::verification {

namespace {

// Applied to both sides of an address comparison, so letter case and outer spaces do not decide a
// match.
std::string lower_trimmed(std::string_view s) { return turkish::unicode_lowercase(turkish::trim_unicode_space(s)); }

}  // namespace

std::string conversation_key(const std::string& channel, const std::string& sender) {
  // Channel names are compared exactly; any other spelling falls through to the last branch, which
  // only trims.
  if (channel == "whatsapp") return wedding::repository::normalize_phone(sender);
  if (channel == "email") return lower_trimmed(sender);
  return std::string(turkish::trim_unicode_space(sender));
}

// The lookup and the insert are separate statements. The caller's hold of the database mutex keeps
// two calls from both finding nothing and opening two rows for one sender.
std::string get_or_create_session(db::Connection& conn, const std::string& channel, const std::string& sender) {
  const std::string key = conversation_key(channel, sender);
  // A blocked row is not open, so the sender's next message starts a new one with no attempts
  // counted. The block event that check_otp records for a conversation with a job still refuses
  // that sender new codes.
  auto st = conn.prepare(
      "SELECT id FROM message_sessions WHERE channel = ?1 AND sender_id = ?2 AND (state NOT IN ('DELIVERED', "
      "'BLOCKED', 'VERIFIED') OR (state = 'VERIFIED' AND link_pending IS NOT NULL)) ORDER BY updated_at DESC "
      "LIMIT 1");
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

namespace {

// Ends inside the WHERE clause so that callers can append a further condition or an order. The
// column order is the one read_pending reads by position.
constexpr const char* kPendingColumns =
    "SELECT id, channel, sender_id, wedding_id, link_pending FROM "
    "message_sessions WHERE state = 'VERIFIED' AND link_pending IS NOT NULL AND wedding_id IS NOT NULL";

// Only "web" sets the flag; any other mark reads as proved in the chat.
PendingLink read_pending(const db::Statement& st) {
  return PendingLink{st.text(0), st.text(1), st.text(2), st.text(3), st.text(4) == "web"};
}

}  // namespace

// updated_at stays as it is, so this does not affect which open row get_or_create_session prefers.
// check_otp clears otp_hash on success, so this separate column is what outlasts the confirmation.
void keep_confirmed_code(db::Connection& conn, const std::string& session_id, const std::string& code_hash) {
  conn.execute("UPDATE message_sessions SET confirmed_code_hash = ?2 WHERE id = ?1", session_id, code_hash);
}

// The state is not checked here; the pending queries filter on it, so a mark on a row that is not
// "VERIFIED" is not listed.
void mark_link_pending(db::Connection& conn, const std::string& session_id, bool web) {
  conn.execute("UPDATE message_sessions SET link_pending = ?2, updated_at = ?3 WHERE id = ?1", session_id,
               web ? "web" : "chat", db::now_iso());
}

// Without the mark a "VERIFIED" row is no longer open, so the customer's next message starts a new
// conversation. The wait columns are reset with it, so a later wait does not inherit an old start
// or notice.
void clear_link_pending(db::Connection& conn, const std::string& session_id) {
  conn.execute(
      "UPDATE message_sessions SET link_pending = NULL, link_wait = NULL, link_wait_text = NULL, link_wait_since = "
      "NULL, link_wait_told = NULL, link_wait_key = NULL WHERE id = ?1",
      session_id);
}

std::optional<PendingLink> pending_link(db::Connection& conn, const std::string& session_id) {
  auto st = conn.prepare(std::string(kPendingColumns) + " AND id = ?1");
  st.bind(1, session_id);
  if (!st.step()) return std::nullopt;
  return read_pending(st);
}

std::vector<PendingLink> pending_links(db::Connection& conn) {
  // rowid settles the order of rows created at the same time.
  auto st = conn.prepare(std::string(kPendingColumns) + " ORDER BY created_at ASC, rowid ASC");
  std::vector<PendingLink> out;
  while (st.step()) out.push_back(read_pending(st));
  // All rows are read before returning, so the caller can clear marks while walking the list.
  return out;
}

std::optional<std::string> confirmed_code_hash(db::Connection& conn, const std::string& session_id) {
  auto st = conn.prepare("SELECT confirmed_code_hash FROM message_sessions WHERE id = ?1");
  st.bind(1, session_id);
  if (!st.step()) return std::nullopt;
  auto h = st.opt_text(0);
  // An unknown id, NULL and an empty text all come back as none, so a returned hash is never
  // empty.
  if (!h || h->empty()) return std::nullopt;
  return h;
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
        // A NULL state is read as "" and so becomes Idle, like any unknown name.
        return std::make_pair(session_state_from_str(st.opt_text(0).value_or("")), st.opt_text(1));
      },
      session_id);
}

// Touches neither the code, the attempt count nor blocked_until: setting Blocked here closes the
// row but starts no timed block.
void update_session_state(db::Connection& conn, const std::string& session_id, SessionState state,
                          const std::optional<std::string>& wedding_id) {
  if (wedding_id)
    conn.execute("UPDATE message_sessions SET state = ?2, wedding_id = ?3, updated_at = ?4 WHERE id = ?1", session_id,
                 session_state_str(state), *wedding_id, db::now_iso());
  else
    conn.execute("UPDATE message_sessions SET state = ?2, updated_at = ?3 WHERE id = ?1", session_id,
                 session_state_str(state), db::now_iso());
}

ContactCheck verify_contact(const wedding::Wedding& job, const std::string& channel, const std::string& claim) {
  namespace ph = wedding::placeholders;
  // Comes before the channel is looked at: a placeholder primary e-mail ends the check even for a
  // WhatsApp sender whose number is on record. A placeholder phone matters on "whatsapp" alone.
  // The braces fill message, matched, needs_otp, no_contact in that order.
  if (ph::is_placeholder_email(job.email_primary)) return {kNoContactText, false, false, true};
  if (ph::is_placeholder_phone(job.phone_primary) && channel == "whatsapp") return {kNoPhoneText, false, false, true};
  const std::string c = lower_trimmed(claim);
  const bool email_match = c == lower_trimmed(job.email_primary) ||
                           (job.email_secondary && c == lower_trimmed(*job.email_secondary));
  // An e-mail claim usually carries fewer than 10 digits, and phones_match then answers false.
  const std::string claim_phone = wedding::repository::normalize_phone(claim);
  const bool phone_match =
      phones_match(claim_phone, wedding::repository::normalize_phone(job.phone_primary)) ||
      (job.phone_secondary && phones_match(claim_phone, wedding::repository::normalize_phone(*job.phone_secondary)));
  // A matching number on "whatsapp" is the one match that asks for no code; an e-mail match there
  // is ignored.
  if (channel == "whatsapp") {
    if (phone_match) return {"Telefon numaranız kayıtlı düğün bilgileriyle eşleşti.", true, false, false};
    return {"Bu numara kayıtlı değil. Kayıtlı telefona doğrulama kodu gönderilecek.", false, true, false};
  }
  if (channel == "email") {
    if (email_match) return {"E-posta adresi doğrulandı. Güvenlik kodu gönderiliyor.", true, true, false};
    return {"Bu e-posta adresi kayıtlı değil. Kayıtlı e-postanıza doğrulama kodu göndereceğiz.", false, true, false};
  }
  // Other channels accept either kind of contact, but a code is still required whether or not the
  // claim matched.
  if (email_match || phone_match) return {"İletişim bilgileri eşleşti.", true, true, false};
  return {"Kayıtlı iletişim bilgileriyle eşleşme bulunamadı.", false, true, false};
}

}  // namespace vellano::verification
