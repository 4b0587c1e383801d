// The conversation engine: one inbound customer message at a time, whatever its channel,
// is filed under the sender's conversation, answered, and — once the writer is proved to
// be the job's customer — turned into a delivery (the gate, finalisation), as is the
// customer's code typed into the web verification form. Each concept has its own header,
// all of which this one brings in:
//   mail/conversation.h  an inbound message and its claim
//   mail/steps.h         the conversation's steps (the decision's needs, the loop)
//   mail/finalize.h      the delivery gate and the finalisation
//   mail/web_verify.h    the web verification form
//   mail/owed_link.h     the owed-link sender
//   mail/reply.h         what they share: a step's result and settings, the reply
//
// Locking: every function here takes the database mutex itself, for short groups of
// database work, and never holds it across a search of the disk, the public-address
// check, the making of a package, a code's bcrypt or a mail or relay send. The caller
// must not hold it (functions taking db::Connection& are the exception: they run on the
// caller's hold). A reply is stored in one transaction with its state write and sent after
// the mutex is released.
//
// The one-time code is never put into a reply, an outbound message, a result, an error
// text or a log line; it leaves the system only in the code e-mail to the job's address on
// record (a customer who types it back has that inbound text stored as sent).
#pragma once

#include "mail/conversation.h"
#include "mail/finalize.h"
#include "mail/owed_link.h"
#include "mail/reply.h"
#include "mail/steps.h"
#include "mail/web_verify.h"
