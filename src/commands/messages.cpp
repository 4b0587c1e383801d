/*
 * Lists, shows, answers, edits and deletes the studio's conversations with its customers. The rows
 * take the arguments apart and call the functions above them, which each lock the database
 * themselves. A reply is stored first and mailed afterwards without the lock, so a failed mail
 * leaves the text in the conversation. Edits and deletions judge success by the number of rows
 * changed and clear the dashboard figures only when there was one. The conversation list is built
 * in two passes: the records first, then two extra fields for each under a second lock.
 */
#include "commands/messages.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <tuple>
#include <utility>

#include "dashboard/figures.h"
#include "db/record_fields.h"
#include "db/time.h"
#include "mail/link_wait.h"
#include "mail/records.h"
#include "mail/session_list.h"
#include "mail/smtp.h"
#include "settings/settings.h"
#include "support/error.h"
#include "turkish/text.h"
#include "verification/sessions.h"

namespace vellano::commands::messages {

namespace {

// Applied before hidden conversations are dropped: if 30 of the first 100 are not visible, the
// list holds 70 and is not filled up.
constexpr int kListLimit = 100;

// Returns the trimmed text, so what is checked is also what is stored and mailed. " Hi " becomes
// "Hi"; a text of spaces alone is refused.
std::string trimmed_or_refuse(const std::string& content) {
  std::string text(turkish::trim_unicode_space(content));
  if (text.empty()) throw support::Error(kEmptyMessageText);
  return text;
}

}  // namespace

std::vector<mail::MessageSession> list_sessions(state::AppState& state) {
  auto guard = state.db->lock();
  namespace sl = mail::session_list;
  return sl::visible_sessions(guard.conn(),
                              sl::read_sessions_in_list_order(guard.conn(), kListLimit, sl::UnreadableRow::Fail));
}

std::vector<mail::Message> get_session_messages(state::AppState& state, const std::string& session_id) {
  auto guard = state.db->lock();
  // Messages with an equal created_at have no set order among themselves. The numbers in the loop
  // below follow the order of these columns, so both must change together.
  auto st = guard->prepare(
      "SELECT id, session_id, direction, content, created_at FROM messages WHERE session_id = ?1 "
      "ORDER BY created_at ASC");
  st.bind(1, session_id);
  std::vector<mail::Message> out;
  while (st.step()) {
    mail::Message m;
    m.id = st.text(0);
    m.session_id = st.text(1);
    m.direction = st.text(2);
    m.content = st.text(3);
    m.created_at = st.text(4);
    out.push_back(std::move(m));
  }
  return out;
}

void send_session_message(state::AppState& state, const std::string& session_id, const std::string& content) {
  const std::string text = trimmed_or_refuse(content);
  // Declared outside the locked block because the mail step needs them after the mutex is
  // released.
  std::string channel;
  std::string sender;
  vellano::settings::AppSettings settings;
  {
    auto guard = state.db->lock();
    // Any exception from this query, not just a missing row, is answered as an unknown
    // conversation.
    try {
      std::tie(channel, sender) = guard->query_row(
          "SELECT channel, sender_id FROM message_sessions WHERE id = ?1",
          [](db::Statement& s) { return std::make_pair(s.text(0), s.text(1)); }, session_id);
    } catch (const std::exception&) {
      throw support::Error(kSessionNotFoundText);
    }
    // Loaded before the message is added, so that settings that cannot be read end the command
    // with nothing stored.
    settings = vellano::settings::load_settings(guard.conn());
    verification::add_message(guard.conn(), session_id, "outbound", text);
    guard->execute("UPDATE message_sessions SET updated_at = ?1 WHERE id = ?2", db::now_iso(), session_id);
  }
  // Any other channel keeps the studio's text in the conversation only, as the front end
  // tells the studio.
  if (channel != "email") return;
  try {
    // Uses the settings read above, not a fresh copy, so the mail step needs no database access.
    mail::smtp::send_customer_reply(settings, sender, text, mail::smtp::Origin::Personal);
  } catch (const std::exception& e) {
    throw support::Error(fmt::format(kStoredNotMailedText, e.what()));
  }
}

void update_message(state::AppState& state, const std::string& message_id, const std::string& content) {
  const std::string text = trimmed_or_refuse(content);
  auto guard = state.db->lock();
  // A count of 0 means that no message has this id. The throw then comes before the cache is
  // cleared, so the figures are kept when nothing changed.
  if (guard->execute("UPDATE messages SET content = ?1 WHERE id = ?2", text, message_id) == 0) {
    throw support::Error(kMessageNotFoundText);
  }
  dashboard::invalidate_dashboard_cache();
}

void delete_message(state::AppState& state, const std::string& message_id) {
  auto guard = state.db->lock();
  if (guard->execute("DELETE FROM messages WHERE id = ?1", message_id) == 0) {
    throw support::Error(kMessageNotFoundText);
  }
  dashboard::invalidate_dashboard_cache();
}

void delete_session(state::AppState& state, const std::string& session_id) {
  auto guard = state.db->lock();
  // The count is of message_sessions rows alone, so a conversation without messages is deleted
  // just as well.
  if (guard->execute("DELETE FROM message_sessions WHERE id = ?1", session_id) == 0) {
    throw support::Error(kSessionNotFoundText);
  }
  dashboard::invalidate_dashboard_cache();
}

}  // namespace vellano::commands::messages

namespace vellano::commands {

CommandList message_rows() {
  using db::record_fields::to_json_list;
  using C = CommandContext;
  namespace m = messages;
  return {
      sync("list_sessions", {},
           [](C& c, const Args&) {
             // Must come before the guard below: list_sessions takes the mutex and has released it
             // on return.
             const auto sessions = m::list_sessions(c.state);
             auto out = to_json_list(sessions);
             // A sender who wrote about a job without being on its record or proved: the
             // studio checks before adding the address to the job on the job page.
             auto guard = c.state.db->lock();
             // An owed link that cannot go yet shows why (null otherwise).
             for (std::size_t i = 0; i < sessions.size(); ++i) {
               // out[i] and sessions[i] must stay the same conversation, so nothing may be sorted
               // or filtered between the conversion and this loop.
               out[i]["unproved_sender"] = mail::session_list::sender_unproved(guard.conn(), sessions[i]);
               const auto wait = mail::link_wait::read_wait(guard.conn(), sessions[i].id);
               out[i]["link_wait"] = wait ? mail::link_wait::to_json(*wait) : nlohmann::ordered_json(nullptr);
             }
             return out;
           }),
      sync("get_session_messages", {key("sessionId", Kind::Text, Required)},
           [](C& c, const Args& a) { return to_json_list(m::get_session_messages(c.state, a.text("sessionId"))); }),
      long_running("send_session_message", "İşlem iptal: {}",
                   {key("sessionId", Kind::Text, Required), key("content", Kind::Text, Required)},
                   [](const Args& a) -> LongWork {
                     // Both texts are copied into the work, which runs after this call has
                     // returned. Reading them here also means that a bad argument is reported
                     // before any work is queued.
                     return [id = a.text("sessionId"), content = a.text("content")](C& c) {
                       m::send_session_message(c.state, id, content);
                       return nothing();
                     };
                   }),
      sync("update_message", {key("messageId", Kind::Text, Required), key("content", Kind::Text, Required)},
           [](C& c, const Args& a) {
             // Read in the declared order: a call missing both keys names the first.
             const std::string id = a.text("messageId");
             const std::string content = a.text("content");
             m::update_message(c.state, id, content);
             return nothing();
           }),
      sync("delete_message", {key("messageId", Kind::Text, Required)},
           [](C& c, const Args& a) {
             // An unknown id throws, so the empty answer is given only after a row was deleted.
             m::delete_message(c.state, a.text("messageId"));
             return nothing();
           }),
      sync("delete_session", {key("sessionId", Kind::Text, Required)},
           [](C& c, const Args& a) {
             m::delete_session(c.state, a.text("sessionId"));
             return nothing();
           }),
  };
}

}  // namespace vellano::commands
