/*
 * Finds sent deliveries whose links are about to run out, sends one mail for each and stamps the
 * row. process_delivery_reminders loads the settings and the due rows under two short locks, sends
 * without the lock, then locks again for each stamp. A stamped row drops out of the selection;
 * until then ReminderMemory decides whether the row is skipped, mailed or only stamped. The mail
 * must come before the stamp, since a stamp without a mail would end the reminder for good.
 */
#include "mail/reminder.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "activity/activity.h"
#include "audit/audit.h"
#include "customer_copy/customer_copy.h"
#include "db/time.h"
#include "delivery/records.h"
#include "settings/settings.h"
#include "mail/smtp.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/log.h"
#include "turkish/text.h"
#include "wedding/placeholders.h"

namespace vellano::mail::reminder {

namespace {

constexpr std::int64_t kWindowSeconds = 48 * 3600;
// The poller waits 30 seconds between cycles, so ten minutes passes a delivery over for roughly
// twenty of them.
constexpr auto kWaitAfterConnectionFailure = std::chrono::minutes(10);
constexpr auto kWaitAfterOtherFailure = std::chrono::hours(1);

// One row of select_due, copied out so that the database mutex is free while mails are sent. A
// name is empty when the row holds null.
struct Due {
  std::string delivery_id;
  std::string wedding_id;
  std::string link;
  std::string email;
  std::string bride;
  std::string groom;
  std::string expires;
};

enum class SendFailure { Rejected, Unreachable, Other };

// The outbound mail marks a refused recipient (the placeholder refusal included) and an
// unreachable server on its errors. Every failure of send_email is one of its own
// errors; anything else (out of memory) counts as another failure.
SendFailure classify(const std::exception& error) {
  switch (support::kind_of(error).value_or(support::ErrorKind::Unclassified)) {
    case support::ErrorKind::RecipientRejected: return SendFailure::Rejected;
    case support::ErrorKind::MailServerUnreachable: return SendFailure::Unreachable;
    default: return SendFailure::Other;
  }
}

std::vector<Due> select_due(db::Connection& conn) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(support::clock::now().time_since_epoch()).count();
  // Rounds down before the epoch too, so nanos stays within 0 to 999,999,999: for ns = -1, secs is
  // (-1 - 999,999,999) / 1,000,000,000 = -1 and nanos is 999,999,999.
  const std::int64_t secs = ns >= 0 ? ns / 1'000'000'000 : (ns - 999'999'999) / 1'000'000'000;
  const auto nanos = static_cast<std::uint32_t>(ns - secs * 1'000'000'000);
  const std::string now_text = db::format_iso(secs, nanos);
  const std::string horizon = db::format_iso(secs + kWindowSeconds, nanos);
  // Expiry times are compared with text from format_iso, so they must be stored in that same form.
  // A link expiring at this very moment is left out, one expiring exactly 48 hours from now is
  // included. The typeof checks drop rows whose ids, link or address are not text; these are the
  // columns read below with text() instead of opt_text().
  auto st = conn.prepare(
      "SELECT d.id, d.wedding_id, d.link_url, w.email_primary, w.bride_name, w.groom_name, d.link_expires_at "
      "FROM deliveries d JOIN weddings w ON w.id = d.wedding_id "
      "WHERE d.status = 'sent' AND d.downloaded_at IS NULL AND d.reminder_sent_at IS NULL "
      "AND d.link_expires_at IS NOT NULL AND d.link_expires_at > ?1 AND d.link_expires_at <= ?2 "
      "AND w.email_primary NOT LIKE ?3 "
      "AND typeof(d.id) = 'text' AND typeof(d.wedding_id) = 'text' AND typeof(d.link_url) = 'text' "
      "AND typeof(w.email_primary) = 'text'");
  st.bind(1, now_text);
  st.bind(2, horizon);
  // The pattern is a prefix match, so an address that merely begins with the placeholder is left
  // out as well.
  st.bind(3, fmt::format("{}%", wedding::placeholders::kEmail));
  std::vector<Due> out;
  while (st.step()) {
    out.push_back({st.text(0), st.text(1), st.text(2), st.text(3), st.opt_text(4).value_or(""),
                   st.opt_text(5).value_or(""), st.opt_text(6).value_or("")});
  }
  return out;
}

// Bride " A " and groom "B" give "A & B". A name of only spaces counts as missing, and with
// neither name the preset's singular label stands in.
std::string label_of(const Due& d, const customer_copy::CustomerCopy& copy) {
  const std::string bride(turkish::trim_unicode_space(d.bride));
  const std::string groom(turkish::trim_unicode_space(d.groom));
  if (!bride.empty() && !groom.empty()) return fmt::format("{} & {}", bride, groom);
  if (!bride.empty()) return bride;
  if (!groom.empty()) return groom;
  return std::string(copy.labels.singular);
}

// The days the link really has left, rounded up (a link in its window has 1 or 2).
std::int64_t days_left(const Due& d) {
  delivery::Delivery del;
  del.link_expires_at = d.expires;
  const std::int64_t days = delivery::expiry_days_for_delivery(del);
  // The rows were selected before the first send, so a link may run out while earlier mails go
  // out; a result below 1 is then still given as 1.
  return days < 1 ? 1 : days;
}

std::string phrase_of(const customer_copy::CustomerCopy& copy) {
  if (copy.is_wedding()) return "düğününüze";
  return fmt::format("{} kaydınıza", copy.job_noun());
}

// The stamp and its two log entries; each entry in a savepoint of its own whose failure
// leaves the stamp standing. Throws the stamp's error.
void stamp(db::Connection& conn, const Due& d) {
  db::Transaction tx(conn);
  conn.execute("UPDATE deliveries SET reminder_sent_at = ?1 WHERE id = ?2", db::now_iso(), d.delivery_id);
  try {
    db::Transaction sp(conn);
    activity::log_activity(conn, d.wedding_id, d.delivery_id, "reminder_sent",
                           fmt::format("Hatırlatma e-postası gönderildi: {}", d.email));
    sp.commit();
  } catch (const std::exception&) {
    // The log entry is not worth losing the stamp for.
  }
  try {
    db::Transaction sp(conn);
    audit::log_audit(conn, "reminder.sent", d.wedding_id, d.delivery_id,
                     fmt::format("İndirme hatırlatması gönderildi: {}", d.email), audit::Actor::system);
    sp.commit();
  } catch (const std::exception&) {
    // As above.
  }
  // An error from the UPDATE leaves the function before this commit, so the row stays due.
  tx.commit();
}

}  // namespace

void process_delivery_reminders(db::DbMutex& db, ReminderMemory& memory) {
  settings::AppSettings settings;
  {
    auto g = db.lock();
    settings = settings::load_settings(g.conn());
  }
  if (settings.smtp_host.empty() || settings.smtp_user.empty()) return;

  std::vector<Due> due;
  {
    auto g = db.lock();
    due = select_due(g.conn());
  }
  const auto copy = customer_copy::customer_copy(settings.workspace_preset);

  for (const Due& d : due) {
    if (d.email.find('@') == std::string::npos) continue;
    const auto found = memory.entries.find(d.delivery_id);
    const ReminderMemory::Entry mem = found == memory.entries.end() ? ReminderMemory::Entry{} : found->second;
    if (!mem.mailed) {
      // Only this exact address is blocked; once the job's address is changed, the reminder goes
      // to the new one.
      if (mem.rejected_address && *mem.rejected_address == d.email) continue;
      if (mem.next_try && support::clock::steady_now() < *mem.next_try) continue;
      const std::string label = label_of(d, copy);
      const std::string subject = fmt::format("{} - İndirme linkiniz dolmak üzere", label);
      const std::string body = fmt::format(
          "Merhaba,\n\n{} {} ait dosya linkinizin süresi {} gün içinde dolacak.\n\nHenüz indirmediyseniz "
          "linkiniz:\n{}\n\nİyi günler,\n{}",
          label, phrase_of(copy), days_left(d), d.link, settings.photographer_name);
      try {
        smtp::send_email(settings, d.email, subject, body, smtp::Origin::Automatic);
      } catch (const std::exception& e) {
        const SendFailure kind = classify(e);
        ReminderMemory::Entry& m = memory.entries[d.delivery_id];
        if (kind == SendFailure::Rejected) {
          // No wait is set: the stored address already blocks a repeat, and a changed one can be
          // tried on the next call.
          m.rejected_address = d.email;
        } else {
          const std::chrono::steady_clock::duration wait =
              kind == SendFailure::Unreachable ? kWaitAfterConnectionFailure : kWaitAfterOtherFailure;
          m.next_try = support::clock::steady_now() + wait;
        }
        continue;
      }
      ReminderMemory::Entry& m = memory.entries[d.delivery_id];
      // Set before the stamp is tried, so if the stamp fails the next call goes straight to it.
      m.mailed = true;
      m.next_try.reset();
    }
    // One row whose stamp keeps failing must not hold back the rows after it: it is logged
    // and tried again next time, without a second mail.
    try {
      auto g = db.lock();
      stamp(g.conn(), d);
    } catch (const std::exception& e) {
      support::log_line("Hatırlatma kaydedilemedi (teslimat {}): {}", d.delivery_id, e.what());
    }
  }
}


}  // namespace vellano::mail::reminder
