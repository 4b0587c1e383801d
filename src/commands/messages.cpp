#include "commands/messages.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <tuple>
#include <utility>

#include "commands/dashboard.h"
#include "db/time.h"
#include "mail/filter.h"
#include "mail/settings.h"
#include "mail/smtp.h"
#include "support/error.h"
#include "turkish/text.h"
#include "verification/sessions.h"
#include "wedding/label.h"

namespace vellano::commands::messages {

namespace {

db::models::MessageSession read_session(db::Statement& st) {
  db::models::MessageSession s;
  s.id = st.text(0);
  s.channel = st.text(1);
  s.sender_id = st.text(2);
  s.wedding_id = st.opt_text(3);
  s.state = st.text(4);
  s.attempt_count = st.int64(5);
  s.created_at = st.text(6);
  s.updated_at = st.text(7);
  s.wedding_label = st.opt_text(8);
  return s;
}

constexpr int kListLimit = 100;

std::string trimmed_or_refuse(const std::string& content) {
  std::string text(turkish::trim_unicode_space(content));
  if (text.empty()) throw support::Error(kEmptyMessageText);
  return text;
}

}  // namespace

std::vector<db::models::MessageSession> read_sessions_in_list_order(db::Connection& conn, int limit,
                                                                    UnreadableRow on_unreadable) {
  static const std::string sql =
      std::string(
          "SELECT s.id, s.channel, s.sender_id, s.wedding_id, s.state, s.attempt_count, s.created_at, s.updated_at, ") +
      wedding::kCoupleLabelSql +
      " FROM message_sessions s LEFT JOIN weddings w ON w.id = s.wedding_id"
      " ORDER BY CASE WHEN s.state = 'DELIVERED' THEN 1 ELSE 0 END, s.updated_at DESC LIMIT ?1";
  db::Statement st = conn.prepare(sql);
  st.bind(1, limit);
  std::vector<db::models::MessageSession> out;
  while (st.step()) {
    if (on_unreadable == UnreadableRow::Fail) {
      out.push_back(read_session(st));
      continue;
    }
    try {
      out.push_back(read_session(st));
    } catch (const std::exception&) {
    }
  }
  return out;
}

std::vector<db::models::MessageSession> visible_sessions(db::Connection& conn,
                                                         std::vector<db::models::MessageSession> sessions) {
  std::vector<db::models::MessageSession> out;
  for (auto& s : sessions) {
    if (mail::filter::is_visible_customer_session(conn, s.id, s.channel, s.sender_id, s.wedding_id, s.state)) {
      out.push_back(std::move(s));
    }
  }
  return out;
}

std::vector<db::models::MessageSession> list_sessions(state::AppState& state) {
  auto guard = state.db->lock();
  return visible_sessions(guard.conn(), read_sessions_in_list_order(guard.conn(), kListLimit, UnreadableRow::Fail));
}

std::vector<db::models::Message> get_session_messages(state::AppState& state, const std::string& session_id) {
  auto guard = state.db->lock();
  auto st = guard->prepare(
      "SELECT id, session_id, direction, content, created_at FROM messages WHERE session_id = ?1 "
      "ORDER BY created_at ASC");
  st.bind(1, session_id);
  std::vector<db::models::Message> out;
  while (st.step()) {
    db::models::Message m;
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
  std::string channel;
  std::string sender;
  mail::smtp::AppSettings settings;
  {
    auto guard = state.db->lock();
    try {
      std::tie(channel, sender) = guard->query_row(
          "SELECT channel, sender_id FROM message_sessions WHERE id = ?1",
          [](db::Statement& s) { return std::make_pair(s.text(0), s.text(1)); }, session_id);
    } catch (const std::exception&) {
      throw support::Error(kSessionNotFoundText);
    }
    settings = mail::smtp::load_settings(guard.conn());
    verification::add_message(guard.conn(), session_id, "outbound", text);
    guard->execute("UPDATE message_sessions SET updated_at = ?1 WHERE id = ?2", db::now_iso(), session_id);
  }
  // Any other channel keeps the studio's text in the conversation only, as the front end
  // tells the studio.
  if (channel != "email") return;
  try {
    mail::smtp::send_customer_reply(settings, sender, text, mail::smtp::Origin::Personal);
  } catch (const std::exception& e) {
    throw support::Error(fmt::format(kStoredNotMailedText, e.what()));
  }
}

void update_message(state::AppState& state, const std::string& message_id, const std::string& content) {
  const std::string text = trimmed_or_refuse(content);
  auto guard = state.db->lock();
  if (guard->execute("UPDATE messages SET content = ?1 WHERE id = ?2", text, message_id) == 0) {
    throw support::Error(kMessageNotFoundText);
  }
  invalidate_dashboard_cache();
}

void delete_message(state::AppState& state, const std::string& message_id) {
  auto guard = state.db->lock();
  if (guard->execute("DELETE FROM messages WHERE id = ?1", message_id) == 0) {
    throw support::Error(kMessageNotFoundText);
  }
  invalidate_dashboard_cache();
}

void delete_session(state::AppState& state, const std::string& session_id) {
  auto guard = state.db->lock();
  if (guard->execute("DELETE FROM message_sessions WHERE id = ?1", session_id) == 0) {
    throw support::Error(kSessionNotFoundText);
  }
  invalidate_dashboard_cache();
}

}  // namespace vellano::commands::messages

namespace vellano::commands {

CommandList message_rows() {
  using db::models::to_json_list;
  using C = CommandContext;
  namespace m = messages;
  return {
      sync("list_sessions", {}, [](C& c, const Args&) { return to_json_list(m::list_sessions(c.state)); }),
      sync("get_session_messages", {key("sessionId", Kind::Text, Required)},
           [](C& c, const Args& a) { return to_json_list(m::get_session_messages(c.state, a.text("sessionId"))); }),
      long_running("send_session_message", "İşlem iptal: {}",
                   {key("sessionId", Kind::Text, Required), key("content", Kind::Text, Required)},
                   [](const Args& a) -> LongWork {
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
             m::delete_message(c.state, a.text("messageId"));
             return nothing();
           }),
      sync("delete_session", {key("sessionId", Kind::Text, Required)},
           [](C& c, const Args& a) {
             m::delete_session(c.state, a.text("sessionId"));
             return nothing();
           }),
      sync("get_dashboard_stats", {}, [](C& c, const Args&) { return m::to_json(m::get_dashboard_stats(c.state)); }),
  };
}

}  // namespace vellano::commands
