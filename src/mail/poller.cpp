/*
 * Runs customer messaging in cycles on one thread: inbox, reminders, relay, owed links. poll_once
 * gives each step its own try block, so an exception from one is reported and the next still runs.
 * PollerState goes through the cycles by reference and carries the failure counts, the mails given
 * up and the flags still to be removed; it lives in start_mail_poller's frame, so a restart
 * forgets it. In the inbox step the order matters: owed flags are removed first, then the search
 * runs, then each mail not given up is fetched, taken in and, unless handled, marked unread again.
 */
#include "mail/poller.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "db/database.h"
#include "mail/imap.h"
#include "mail/intake.h"
#include "mail/owed_link.h"
#include "mail/reminder.h"
#include "mail/transport_text.h"
#include "mail/whatsapp.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/log.h"
#include "support/stop.h"

namespace vellano::mail::poller {

namespace {

// IMAP's SINCE compares dates without the time of day, so the search reaches back to the start of
// the day 14 days ago.
constexpr auto kSearchWindow = std::chrono::seconds(1'209'600);  // 14 days
constexpr const char* kUnseen = "-FLAGS (\\Seen)";
constexpr auto kCycleWait = std::chrono::seconds(30);

// The values index PollerState::last_error, which has four slots; another step needs a larger
// array there.
enum Step { kInbox = 0, kReminders = 1, kRelay = 2, kOwedLinks = 3 };

#ifdef VELLANO_TEST_BUILD
std::mutex g_hook_mu;
std::function<void()> g_after_search;
std::atomic<int> g_cycles{0};
// The hook is copied under the lock and run after the lock is released, so a hook that calls
// set_after_search does not deadlock.
void after_search() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(g_hook_mu);
    hook = g_after_search;
  }
  if (hook) hook();
}
#else
void after_search() {}
#endif

void report(PollerState& poller, Step step, const std::string& line) {
  // A step cut off by the program's stop did not fail.
  if (support::stop::current().stop_requested()) return;
  // An empty slot equals no line, so the first error after a success is written even when its text
  // is the same as before.
  if (poller.last_error[step] == line) return;
  support::log_line(line);
  poller.last_error[step] = line;
}

std::string error_text(const std::exception& e) {
  if (const auto* err = dynamic_cast<const support::Error*>(&e)) return err->full();
  return e.what();
}

settings::AppSettings read_settings(db::DbMutex& db) {
  auto guard = db.lock();
  return settings::load_settings(guard.conn());
}

// Counts a failed try; the fifth leaves the mail alone for the rest of the run.
void count_failure(PollerState& poller, const PollerState::MailRef& ref) {
  // With a limit of 5, tries 1 to 4 only raise the count; the fifth moves the mail from failures
  // to given_up, which inbox_step checks before fetching.
  if (++poller.failures[ref] < kMaxMailTries) return;
  poller.failures.erase(ref);
  poller.given_up.insert(ref);
  support::log_line("Gelen mail {} denemede işlenemedi; okunmamış bırakıldı, program açık kaldıkça yeniden alınmayacak "
                    "({} UID {})",
                    kMaxMailTries, ref.first, ref.second);
}

void inbox_step(const Services& services, PollerState& poller) {
  const settings::AppSettings settings = read_settings(*services.db);
  if (settings.imap_host.empty() || settings.imap_user.empty()) return;
  const std::string mailbox = fmt::format("{}@{}:{}", settings.imap_user, settings.imap_host, settings.imap_port);
  imap::Session session({settings.imap_host, settings.imap_port, settings.imap_user, settings.imap_password});

  // This has to come before the search: a mail still marked \Seen would not match UNSEEN. An entry
  // is erased only after its store succeeded, so a throw keeps it for the next cycle. Entries of
  // another mailbox stay, since a UID means nothing outside its own mailbox.
  for (auto it = poller.owed_unseen.begin(); it != poller.owed_unseen.end();) {
    if (it->first != mailbox) {
      ++it;
      continue;
    }
    session.store(it->second, kUnseen);
    it = poller.owed_unseen.erase(it);
  }

  const std::string since = imap::imap_date(support::clock::now() - kSearchWindow);
  const std::vector<std::uint32_t> uids = session.search_uids(fmt::format("UNSEEN SINCE {}", since));
  after_search();

  for (const std::uint32_t uid : uids) {
    const PollerState::MailRef ref{mailbox, uid};
    if (poller.given_up.count(ref)) continue;
    std::optional<std::string> raw;
    try {
      raw = session.fetch(uid);
    } catch (...) {
      // A fetch cut off midway may have set \Seen already.
      poller.owed_unseen.insert(ref);
      count_failure(poller, ref);
      // Ends the step; the rest of the list is left for the next cycle's search.
      throw;
    }
    if (!raw) continue;  // expunged since the search
    const intake::Outcome outcome = intake::take_in(services, settings, *raw);
    if (outcome == intake::Outcome::Handled) {
      poller.failures.erase(ref);
      continue;
    }
    // A mail waiting for the customer connection is not failing: it only goes back unread.
    if (outcome == intake::Outcome::NotHandled) count_failure(poller, ref);
    try {
      // This also runs after the fifth failed try, so a mail just given up still goes back to
      // unread.
      session.store(uid, kUnseen);
    } catch (...) {
      poller.owed_unseen.insert(ref);
      throw;
    }
  }
}

}  // namespace

void poll_once(const Services& services, PollerState& poller) {
#ifdef VELLANO_TEST_BUILD
  ++g_cycles;
#endif
  try {
    inbox_step(services, poller);
    poller.last_error[kInbox].reset();
  } catch (const std::exception& e) {
    report(poller, kInbox, fmt::format("IMAP poll error: {}", error_text(e)));
  }
  try {
    reminder::process_delivery_reminders(*services.db, poller.reminders);
    poller.last_error[kReminders].reset();
  } catch (const std::exception& e) {
    report(poller, kReminders, fmt::format("Reminder error: {}", error_text(e)));
  }
  try {
    whatsapp::poll_whatsapp(services);
    poller.last_error[kRelay].reset();
  } catch (const std::exception& e) {
    report(poller, kRelay, fmt::format("WhatsApp poll error: {}", error_text(e)));
  }
  try {
    handler::send_pending_links(services);
    poller.last_error[kOwedLinks].reset();
  } catch (const std::exception& e) {
    report(poller, kOwedLinks, fmt::format("Owed link error: {}", error_text(e)));
  }
}

void start_mail_poller(Services services, std::stop_token stop) {
  // The cycle's mail and relay calls give up when the stop comes.
  support::stop::ThreadToken installed(stop);
  PollerState poller;
  while (!stop.stop_requested()) {
    poll_once(services, poller);
    if (!support::stop::sleep_for(stop, kCycleWait)) return;
  }
}

std::string test_imap(const settings::AppSettings& settings) {
  if (settings.imap_host.empty()) throw support::Error("IMAP sunucu adresi gerekli");
  if (settings.imap_user.empty()) throw support::Error("IMAP kullanıcı adı gerekli");
  if (settings.imap_password.empty()) throw support::Error("IMAP şifresi gerekli (Gmail için uygulama şifresi)");
  std::size_t unseen = 0;
  {
    imap::Session session({settings.imap_host, settings.imap_port, settings.imap_user, settings.imap_password});
    // The session is built outside the try so that the handler can still ask it why the search
    // failed.
    try {
      // There is no SINCE here, so the count can exceed what the poller would find.
      unseen = session.search_uids("UNSEEN").size();
    } catch (const support::Error&) {
      if (!session.login_refused()) throw;
      throw support::Error(with_technical(
          "Giriş başarısız. IMAP kullanıcı adını ve şifresini kontrol edin; Gmail için uygulama şifresi kullanın.",
          session.server_reason()));
    }
  }
  return fmt::format("IMAP bağlantısı başarılı. Gelen kutuda {} okunmamış mail var.", unseen);
}

#ifdef VELLANO_TEST_BUILD
namespace testing {
void set_after_search(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_hook_mu);
  g_after_search = std::move(hook);
}
int cycles_begun() { return g_cycles.load(); }
}  // namespace testing
#endif

}  // namespace vellano::mail::poller
