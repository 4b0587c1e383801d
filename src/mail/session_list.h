// The conversation list: conversations in the order the studio sees them, each with the
// label of its job, and the filter of those the studio may see at all.
//
// Both run on the caller's hold of the database mutex and take no lock of their own.
#pragma once

#include <vector>

#include "db/connection.h"
#include "mail/records.h"

namespace vellano::mail::session_list {

enum class UnreadableRow { Fail, Skip };

// The first `limit` conversations in list order — not "DELIVERED" first, then the newest
// `updated_at` as text — each with the label of its job: the bride's name, " & " and the
// groom's name (empty when NULL) when the job has a bride's name, else none. A row with a
// NULL in a required column throws the database error (Fail) or is left out (Skip). The
// caller holds the database mutex.
std::vector<MessageSession> read_sessions_in_list_order(db::Connection& conn, int limit,
                                                        UnreadableRow on_unreadable);

// The conversations the studio may see (mail::filter::is_visible_customer_session), in
// the order given. The caller holds the database mutex.
std::vector<MessageSession> visible_sessions(db::Connection& conn,
                                             std::vector<MessageSession> sessions);

// Whether the conversation has a job its sender is not proved for: not "VERIFIED" or
// "DELIVERED", and the sender is no contact on the job's record (verify_contact). A job that
// cannot be read counts as none. The caller holds the database mutex.
bool sender_unproved(db::Connection& conn, const MessageSession& session);

}  // namespace vellano::mail::session_list
