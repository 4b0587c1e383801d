/*
 * Builds the threading ids for an answer from a customer mail's own id and its references, and
 * keeps them with the conversation. message_ids picks the well-formed ids out of raw text;
 * answer_thread orders and limits them. Both keep and of_conversation go through checked, so ids
 * are filtered on the way into the database and again on the way out.
 */
#include "mail/reply_thread.h"

#include <exception>

namespace vellano::mail::reply_thread {

namespace {

// Accepts printable ASCII without spaces, so an id cannot carry a line break into a header.
bool id_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return c != '<' && c != '>' && c != '"' && c != '\\' && c != '(' && c != ')' && c != ',';
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ' ';
    out += id;
  }
  return out;
}

}  // namespace

std::vector<std::string> message_ids(std::string_view raw) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < raw.size()) {
    if (raw[i] != '<') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < raw.size() && id_char(raw[j])) ++j;
    const std::size_t length = j - i + 1;  // with both brackets
    if (j < raw.size() && raw[j] == '>' && j > i + 1 && length <= kMaxIdLength) {
      out.emplace_back(raw.substr(i, length));
      i = j + 1;
    } else {
      // j is at least i + 1, so the scan moves forward. In "<a<b@c>" it goes on from the second
      // bracket and finds "<b@c>".
      i = j;  // not an id: go on from the character that ended it
    }
  }
  return out;
}

MailThread answer_thread(std::string_view message_id, std::string_view references) {
  const auto own = message_ids(message_id);
  if (own.empty()) return {};
  std::vector<std::string> refs;
  for (auto& id : message_ids(references))
    if (id != own.front()) refs.push_back(std::move(id));
  // Drops ids from the front, the oldest end, and leaves room for the mail's own id, which goes
  // last.
  if (refs.size() > kMaxReferences - 1) refs.erase(refs.begin(), refs.end() - (kMaxReferences - 1));
  refs.push_back(own.front());
  return MailThread{own.front(), joined(refs)};
}

MailThread checked(const MailThread& thread) { return answer_thread(thread.in_reply_to, thread.references); }

void keep(db::Connection& conn, const std::string& session_id, const MailThread& thread) {
  const MailThread t = checked(thread);
  // A mail without a usable id clears both columns, so the conversation does not keep an earlier
  // mail's thread.
  if (t.empty())
    conn.execute("UPDATE message_sessions SET reply_in_reply_to = NULL, reply_references = NULL WHERE id = ?1",
                 session_id);
  else
    conn.execute("UPDATE message_sessions SET reply_in_reply_to = ?2, reply_references = ?3 WHERE id = ?1",
                 session_id, t.in_reply_to, t.references);
}

MailThread of_conversation(db::Connection& conn, const std::string& session_id) {
  try {
    auto st = conn.prepare("SELECT reply_in_reply_to, reply_references FROM message_sessions WHERE id = ?1");
    st.bind(1, session_id);
    if (!st.step()) return {};
    return checked(MailThread{st.opt_text(0).value_or(""), st.opt_text(1).value_or("")});
  } catch (const std::exception&) {
    return {};  // an answer without the thread is still an answer
  }
}

}  // namespace vellano::mail::reply_thread
