// The conversation command of the front end: one customer message fed into the
// conversation engine as if it had come in on the given channel from the given sender.
//
// `process_inbound_message` {channel, senderId, content} is long (failure label "İşlem
// iptal: {}"): the engine may search, mail and make a delivery, so it runs on the pool
// with a background copy of the state and takes no lock itself. Its answer is the
// ProcessMessageResult object, keys in field order, `dev_otp` always null; an engine
// failure answers the error's outermost message.
#pragma once

#include <nlohmann/json.hpp>

#include "commands/rows.h"
#include "mail/conversation.h"

namespace vellano::commands {

CommandList conversation_rows();

// The result as the command answers it: session_id, reply, state, wedding_id,
// delivery_id, dev_otp (null).
nlohmann::ordered_json process_message_result_json(const mail::handler::ProcessMessageResult& r);

}  // namespace vellano::commands
