// The owed-link sender: the link of a conversation whose code was confirmed while none
// could be issued goes once it can, and until then the cause it waits for is recorded
// (mail/link_wait.h).
#pragma once

#include <optional>
#include <string>

#include "mail/reply.h"
#include "mail/services.h"
#include "support/error.h"
#include "verification/sessions.h"

namespace vellano::mail::handler {

// Sends the link owed to a conversation whose code was confirmed while none could be issued:
// finalisation with the proof it had (a code on the page: the link to the address on
// record, and to the sender only when on record; a code in the chat: to the sender), once —
// the mark is dropped when the delivery is made, and a conversation already delivered is
// not sent again. A try bound to fail is not made (delivery::package_obstacle: the job's
// folder not connected, nothing to send after a rescan, the size limit, the free space),
// so no failed delivery is left; a failed try (no customer link, a ZIP not built) is read
// by its kind. Either way the cause is recorded on the conversation (mail/link_wait.h),
// and a cause only the studio ends holds every try until the job or the conversation
// changes. None when nothing is owed or the link still cannot be issued; otherwise the
// finalisation's result. Throws the database error, and a failed try that is no cause of
// waiting (it is passed on). Caller must not hold the database mutex; blocks for the
// public-address check.
std::optional<ProcessMessageResult> send_pending_link(const Services& services, const std::string& session_id);

// Every owed link, oldest first, tried once: the messaging poller's step. The public
// address is checked once first; while there is none nothing is tried, and each owed link
// not held for the studio records that cause. Throws the
// database error of the listing; a conversation's own failure is logged and the next one
// is tried. Caller must not hold the database mutex.
void send_pending_links(const Services& services);

// Records the first cause a link just marked owed waits for: the failure of the
// finalisation that made it owed, read by its kind. A failure that is no cause of waiting
// records nothing; a failure to record is logged. Caller must not hold the database mutex.
void note_first_wait(const Services& services, const verification::PendingLink& owed, const support::Error& failure);

}  // namespace vellano::mail::handler
