// One received mail taken in: read (sender, key, text), filtered, and handed to the
// conversation engine at most once.
//
// The key that makes "at most once" hold is recorded in `processed_mail_ids` by the
// engine's intake claim, in the very transaction that stores the mail as an inbound
// message: a crash after that never answers the mail again, and a crash before it leaves
// nothing recorded, so the mail is tried again.
#pragma once

#include <gmime/gmime.h>

#include <set>
#include <string>
#include <string_view>

#include "mail/reply_thread.h"
#include "mail/services.h"
#include "settings/settings.h"

namespace vellano::mail::intake {

// The most text handed to the engine, in bytes; longer texts are cut on a character
// boundary.
inline constexpr std::size_t kMaxTextBytes = 256 * 1024;

// What a mail says for the intake.
struct IncomingMail {
  // The first From header's address (GMime's address parser on the raw value; when it
  // finds none, the text between "<" and ">" of the decoded value, or the whole value),
  // trimmed and lower-cased. Empty without a From header.
  std::string sender;
  // The trimmed Message-ID, or "sha256:" and the hex digest of From, Date, Subject and the
  // raw body when the mail has none.
  std::string key;
  // The subject alone (blank body), the body alone (blank subject), or subject, line feed,
  // body; the body is the unquoted plain text. At most kMaxTextBytes.
  std::string text;
  // The thread an answer to the mail goes in: reply_thread::answer_thread of its raw
  // Message-ID and References; empty without a valid Message-ID.
  reply_thread::MailThread thread;
};

// Reads a parsed mail; `raw` is the message as fetched (for the digest key). Never throws.
IncomingMail read_mail(GMimeMessage* message, std::string_view raw);

// The studio's own addresses: `imap_user`, `smtp_user` and the address in `smtp_from`,
// trimmed and lower-cased, empties left out. Pure.
std::set<std::string> own_addresses(const settings::AppSettings& settings);

// The text cut to at most `max` bytes without splitting a UTF-8 character. Pure.
std::string cut_utf8(std::string text, std::size_t max);

enum class Outcome {
  // Done with: recorded before, filtered out (and recorded), or taken by the engine's
  // claim, whatever the engine did afterwards. Its \Seen flag stays.
  Handled,
  // Not taken in (the step failed before the claim): to be tried again.
  NotHandled,
  // Its answer needs a link while the customer connection is still coming up: taken back
  // whole (no key on record, no message stored) and to be taken again next cycle. Not a
  // failure.
  Deferred,
};

// Takes one fetched mail in. `settings` are the cycle's (preset and own addresses).
// Takes the database mutex for its short steps only; the caller must not hold it. The
// engine runs without the mutex. A mail that does not parse is NotHandled. An engine
// failure writes "Gelen mail işlenemedi ({sender}): {error}". Never throws.
Outcome take_in(const Services& services, const settings::AppSettings& settings, const std::string& raw);

}  // namespace vellano::mail::intake
