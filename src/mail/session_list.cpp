/*
 * Reads conversations with their job labels in one query and narrows or judges them afterwards.
 * The ordering and the limit are applied by the database, while visibility is decided row by row
 * on the list that came back, so filtering a limited list can leave fewer entries than the limit.
 */
#include "mail/session_list.h"

#include <exception>
#include <string>
#include <utility>

#include "mail/filter.h"
#include "mail/records.h"
#include "verification/sessions.h"
#include "wedding/label.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace vellano::mail::session_list {

namespace {

// The indexes follow the column order of the SELECT below and must change with it. Columns 3 and 8
// may be NULL: a conversation without a job has neither.
MessageSession read_session(db::Statement& st) {
  MessageSession s;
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

}  // namespace

std::vector<MessageSession> read_sessions_in_list_order(db::Connection& conn, int limit,
                                                        UnreadableRow on_unreadable) {
  // The LEFT JOIN keeps conversations without a job. The CASE gives 1 to delivered ones, so they
  // sort after all others whatever their time.
  static const std::string sql =
      std::string(
          "SELECT s.id, s.channel, s.sender_id, s.wedding_id, s.state, s.attempt_count, s.created_at, s.updated_at, ") +
      wedding::kCoupleLabelSql +
      " FROM message_sessions s LEFT JOIN weddings w ON w.id = s.wedding_id"
      " ORDER BY CASE WHEN s.state = 'DELIVERED' THEN 1 ELSE 0 END, s.updated_at DESC LIMIT ?1";
  db::Statement st = conn.prepare(sql);
  st.bind(1, limit);
  std::vector<MessageSession> out;
  while (st.step()) {
    if (on_unreadable == UnreadableRow::Fail) {
      out.push_back(read_session(st));
      continue;
    }
    // Only the reading of the row is caught; an error from step() still ends the whole read.
    try {
      out.push_back(read_session(st));
    } catch (const std::exception&) {
    }
  }
  return out;
}

std::vector<MessageSession> visible_sessions(db::Connection& conn,
                                             std::vector<MessageSession> sessions) {
  std::vector<MessageSession> out;
  for (auto& s : sessions) {
    if (mail::filter::is_visible_customer_session(conn, s.id, s.channel, s.sender_id, s.wedding_id, s.state)) {
      out.push_back(std::move(s));
    }
  }
  return out;
}

bool sender_unproved(db::Connection& conn, const MessageSession& s) {
  if (!s.wedding_id) return false;
  // A code confirmed in the conversation proves its sender (or, on the page, the mailbox).
  if (s.state == "VERIFIED" || s.state == "DELIVERED") return false;
  try {
    const wedding::Wedding job = wedding::repository::get_wedding(conn, *s.wedding_id);
    return !verification::verify_contact(job, s.channel, s.sender_id).matched;
  } catch (const std::exception&) {
    return false;  // a job that is gone has no one to prove against
  }
}

}  // namespace vellano::mail::session_list
