// The thread of a customer's e-mail: what an answer to it carries (In-Reply-To and
// References) so that the customer's mail program shows the answer with the mail it
// answers. Taken from the mail's own Message-ID and References at intake and kept on the
// conversation until its next mail.
//
// These values come from outside. Only message ids of a strict form ever reach a header of
// an answer: no white space, no control character (so no CR or LF), no angle bracket
// inside, bounded in length and in number.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"

namespace vellano::mail::reply_thread {

// The longest message id kept, angle brackets included, and the most ids in References.
inline constexpr std::size_t kMaxIdLength = 250;
inline constexpr std::size_t kMaxReferences = 10;

struct MailThread {
  std::string in_reply_to;  // one message id "<…>", or empty: the answer starts no thread
  std::string references;   // message ids joined by one space, the last being in_reply_to
  bool empty() const { return in_reply_to.empty(); }
  bool operator==(const MailThread&) const = default;
};

// The message ids of a raw header value, in order: each "<", then 1 to kMaxIdLength - 2
// printable ASCII characters other than white space, "<", ">", "\"", "\\", "(", ")" and
// ",", then ">". Anything else (folding, comments, stray text, an id too long or holding a
// control character) is passed over. Pure.
std::vector<std::string> message_ids(std::string_view raw);

// The thread of an answer to a mail with this Message-ID and References value:
// In-Reply-To is the first id of the Message-ID value; References are the ids of the
// References value (without that one), the last kMaxReferences - 1 of them, followed by it.
// Empty when the Message-ID holds no id. Pure.
MailThread answer_thread(std::string_view message_id, std::string_view references);

// The thread as it may go into headers: both values rebuilt from their ids (answer_thread
// of them), so that nothing but checked ids is ever written. Pure.
MailThread checked(const MailThread& thread);

// Keeps a mail's thread on its conversation; it replaces the one kept before (an empty one
// clears it). Throws the database error. Caller holds the database mutex.
void keep(db::Connection& conn, const std::string& session_id, const MailThread& thread);

// The conversation's kept thread, checked; empty when there is none or it cannot be read.
// Caller holds the database mutex.
MailThread of_conversation(db::Connection& conn, const std::string& session_id);

}  // namespace vellano::mail::reply_thread
