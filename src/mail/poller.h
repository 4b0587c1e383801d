// The messaging poller: the one background loop of customer messaging. Every cycle reads
// the studio's inbox over IMAP and takes each customer mail in (mail/intake.h), sends the
// due link reminders (mail/reminder.h), polls the WhatsApp relay (mail/whatsapp.h) and
// sends the links owed to proved customers once they can be issued
// (mail::handler::send_pending_links), in that order; then it waits 30 seconds, or less
// when the program's stop comes. A mail or relay call under way when the stop comes gives
// up within about a second.
//
// A step's failure never stops the other steps or the loop: it writes one line to
// standard error ("IMAP poll error: {}", "Reminder error: {}", "WhatsApp poll error: {}",
// "Owed link error: {}"),
// and a line equal to the one the same step wrote last time is not written again until
// the step has succeeded in between. Each step reads its settings under the database
// mutex and releases it before any network work.
//
// The inbox step works by UID on one connection per cycle. A mail it takes in keeps the
// \Seen flag its fetch set; a mail it could not take in (it did not parse, or its step
// failed before the engine's claim) gets its \Seen removed and is tried again next cycle,
// and after five failed tries it is left unread and not fetched again while the program
// runs. A mail the engine defers (its answer needs a link while the customer connection
// is still coming up) also goes back unread, without counting as a failed try. Only
// unseen mails of the last 14 days (UTC) are searched.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>

#include "mail/reminder.h"
#include "mail/services.h"
#include "settings/settings.h"

namespace vellano::mail::poller {

// Failed tries after which a mail is left alone for the rest of the run.
inline constexpr int kMaxMailTries = 5;

// What the poller keeps between cycles, in memory only. A mail is named by its mailbox
// ("user@host:port") and UID.
struct PollerState {
  using MailRef = std::pair<std::string, std::uint32_t>;
  // Per step (0 inbox, 1 reminders, 2 relay, 3 owed links): the last error line written,
  // until the step succeeds.
  std::optional<std::string> last_error[4];
  std::map<MailRef, int> failures;
  std::set<MailRef> given_up;
  // Mails whose \Seen could not be removed (a failed store, a fetch cut off midway):
  // removed first thing next cycle.
  std::set<MailRef> owed_unseen;
  // What the reminders remember between cycles (a mailed delivery, a wait after a failed
  // send, a rejected address).
  reminder::ReminderMemory reminders;
};

// One cycle without the wait. Never throws. Takes the database mutex only for short
// steps; the caller must not hold it.
void poll_once(const Services& services, PollerState& poller);

// Runs the loop on the calling thread until `stop` is stopped (the first cycle starts at
// once), with `stop` as the thread's token (support/stop.h); start-up gives it a thread
// of its own.
void start_mail_poller(Services services, std::stop_token stop);

// The mail settings screen's connection test: checks that host, user and password are
// set ("IMAP sunucu adresi gerekli", "IMAP kullanıcı adı gerekli", "IMAP şifresi gerekli
// (Gmail için uygulama şifresi)"), logs in, counts the unseen mails of INBOX and logs out:
// "IMAP bağlantısı başarılı. Gelen kutuda {} okunmamış mail var.". A refused login fails
// with "Giriş başarısız: {server's reason}. Gmail için uygulama şifresi kullanın."; other
// failures with the client's text. Blocks for the IMAP time-outs; no database access.
std::string test_imap(const settings::AppSettings& settings);

#ifdef VELLANO_TEST_BUILD
namespace testing {
// Runs between the inbox search and the first fetch of each cycle (another client's
// expunge mid-cycle). Empty: nothing.
void set_after_search(std::function<void()> hook);
// The number of cycles begun in this process.
int cycles_begun();
}  // namespace testing
#endif

}  // namespace vellano::mail::poller
