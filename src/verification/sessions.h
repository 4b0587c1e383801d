// The stored messages of the customer conversations.
#pragma once

#include <string>

#include "db/connection.h"

namespace vellano::verification {

// Stores one message of a conversation: a new id, the direction ("inbound" or
// "outbound"), the content as given and the current time (db::now_iso). Throws the
// database error (an unknown conversation fails its foreign key). The caller holds the
// database mutex.
void add_message(db::Connection& conn, const std::string& session_id, const std::string& direction,
                 const std::string& content);

}  // namespace vellano::verification
