// Download-link reminders: one mail to the job's address for each sent delivery that is
// not downloaded and whose link runs out within the next 48 hours.
//
// A reminder goes out at most once per delivery: `reminder_sent_at` is stamped after the
// mail went out, with its activity and audit entries, in one transaction. The process also
// remembers, for as long as it runs, what keeps the reminders from flooding a customer or
// a mail server:
//   - a delivery whose mail went out is never mailed again, even when its stamp failed
//     (the stamp alone is tried again on the next call);
//   - after a failed send the delivery waits 10 minutes (the server could not be reached)
//     or an hour (any other failure) before the next try;
//   - a recipient the server rejected (or the placeholder address) is not tried again for
//     that delivery.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "db/database.h"

namespace vellano::mail::reminder {

// What the caller remembers about each delivery's reminder beyond the database (the rules
// above). The poller keeps one for as long as it runs; one caller at a time.
struct ReminderMemory {
  struct Entry {
    bool mailed = false;
    std::optional<std::chrono::steady_clock::time_point> next_try;
    std::optional<std::string> rejected_address;
  };
  std::map<std::string, Entry> entries;
};

// Sends every due reminder, one at a time, without the database mutex while a mail is
// sent. Returns at once when `smtp_host` or `smtp_user` is empty. Throws support::Error
// when the settings, the selection or a stamp fail (the deliveries after a failed stamp
// wait for the next call); a failed send is no error. Runs on the poller thread; takes
// the database mutex for its own short steps, so the caller must not hold it.
void process_delivery_reminders(db::DbMutex& db, ReminderMemory& memory);


}  // namespace vellano::mail::reminder
