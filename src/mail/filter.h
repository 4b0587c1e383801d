// The inbound mail filter: which received mails the conversation engine may see, which
// e-mail conversations the studio is shown and counted as waiting, and which stored e-mail
// conversations are no customer conversations and are removed at start-up. Also the small
// readers the poller uses on a parsed mail, and the record of Message-IDs handled.
//
// WhatsApp conversations are never filtered: every visibility rule applies to the channel
// "email" only. Functions that take a connection expect the caller to hold the database
// mutex; none takes a lock or keeps state. The predicates never fail: a database error
// counts as a negative answer. Texts read from a mail come back as valid UTF-8.
#pragma once

#include <gmime/gmime.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.h"

namespace vellano::mail::filter {

// The decoded value of the first header whose name equals `name` in any ASCII case;
// empty when there is none.
std::string header_value(GMimeObject* mail, std::string_view name);

// The plain-text body: a leaf part's own decoded body whatever its type; in a multipart,
// the first direct text/plain child that is not blank, else the first non-blank result of
// each child in turn; else empty.
std::string extract_text_part(GMimeObject* mail);

// The body without quoted history: the walk stops at the first line (trimmed) that starts
// with ">", is an "On ... wrote:"/"yazdı:" line, holds "tarihinde şunu yazdı", is the
// forward separator, or is a "From:" line after more than two kept lines. The kept lines
// are joined with "\n" and trimmed.
std::string strip_email_quotes(std::string_view text);

// Whether the Message-ID was handled; empty ids and database errors give false.
bool is_mail_processed(db::Connection& conn, std::string_view message_id);

// Records the Message-ID (empty: nothing, success). Throws the database error.
void mark_mail_processed(db::Connection& conn, std::string_view message_id);

// Whether the conversation holds an "inbound" message.
bool session_has_inbound(db::Connection& conn, std::string_view session_id);

// Whether the address (trimmed, lower-cased) is some job's primary or secondary e-mail.
bool is_known_wedding_contact(db::Connection& conn, std::string_view address);

// Whether the sender's most recent e-mail conversation is a customer's: it has a job, the
// sender is a job contact, its state is customer-confirmed, or it is searching and holds
// an inbound message.
bool has_legitimate_email_session(db::Connection& conn, std::string_view address);

// Whether the address (trimmed, lower-cased) is an automatic sender's: it holds an
// automatic sender's mark («noreply», «mailer-daemon», …) anywhere; a word of its local
// part (split at ".", "-", "_", "+") is a shared box's name («info», «kampanya», …); its
// domain holds a bank's or insurer's word; or it lies in one of the large senders' domains
// (matched at a label boundary: "@d" or ".d" at the end). A person whose name holds such a
// word («ayse.bankaci@gmail.com») is not refused.
bool is_blocked_email_address(std::string_view address);

// Whether the engine may see the mail. Mailing-list, bulk and automatic mails
// (List-Unsubscribe, List-Id, Precedence, Auto-Submitted, X-Autoreply, X-Autorespond) are
// refused first, even from a known customer (an out-of-office must never start a reply
// loop); then known customers pass, whatever their address looks like; then the address
// rules (is_blocked_email_address) refuse; then the subject and the unquoted body must
// speak of a delivery in the preset's words. Every refused mail leaves one log line with
// the sender and the rule (never the body).
bool should_process_inbound(db::Connection& conn, std::string_view sender, GMimeObject* mail,
                            std::string_view preset);

// Whether the studio is shown the conversation. Non-e-mail: always. A sender who is a
// job's e-mail address: always (what was answered in their name must be seen). A blocked
// sender: never. Otherwise when it has a job, a customer-confirmed state, or an inbound
// message.
bool is_visible_customer_session(db::Connection& conn, std::string_view session_id, std::string_view channel,
                                 std::string_view sender_id, const std::optional<std::string>& wedding_id,
                                 std::string_view state);

// The conversations in a waiting state that are visible (all channels). A query that
// cannot be prepared gives 0.
std::int64_t count_visible_pending_sessions(db::Connection& conn);

// Deletes the e-mail conversations that are not visible, with their messages, in one
// transaction; a conversation with a job or in a customer-confirmed state is never
// deleted. Returns the number deleted. On a database error nothing is deleted and the
// error is thrown.
std::int64_t purge_non_customer_email_sessions(db::Connection& conn);

}  // namespace vellano::mail::filter
