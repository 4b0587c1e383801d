// The messaging poller: the background loop that will poll the studio's mailbox, send
// the delivery reminders and poll the WhatsApp relay.
//
// Those three steps are not part of this build yet, so each cycle does no work; the loop
// keeps its rhythm (30 waits of one second between cycles, each preceded by a check of
// shutdown::APP_RUNNING) so that it stops within about a second of exit.
#pragma once

#include "app/state.h"

namespace vellano::mail::poller {

// Runs the poller on the calling thread until shutdown::APP_RUNNING is cleared; start-up
// gives it a thread of its own. Takes the database mutex only for each group of calls.
void start_mail_poller(app::AppState state);

}  // namespace vellano::mail::poller
