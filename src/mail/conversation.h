// One inbound customer message, whatever its channel: filed under the sender's
// conversation, claimed, and answered by the conversation's steps (mail/steps.h), or by
// the owed link when the customer was proved before.
#pragma once

#include <functional>
#include <string>

#include "db/connection.h"
#include "mail/reply.h"
#include "mail/services.h"

namespace vellano::mail::handler {

enum class ClaimOutcome { Claimed, AlreadyHandled };

// Runs on the connection of the one transaction that gets or creates the conversation and
// stores the inbound text (the caller of handle_inbound_message holds no mutex; the engine
// holds it while the claim runs). It records the message's key (a mail key, a relay job
// id) and answers AlreadyHandled when the key was there: then nothing is stored. A throw
// rolls the transaction back and ends the step with that error.
using IntakeClaim = std::function<ClaimOutcome(db::Connection&)>;

// Undoes what a claim recorded, on the connection of the transaction that takes a deferred
// message back. Only a caller that will offer the message again passes one.
using IntakeRelease = std::function<void(db::Connection&)>;

// One inbound message of a channel ("email", "whatsapp", or any other text, which is
// stored but gets no sending) from a sender. Takes the database mutex for its own short
// steps; the caller must not hold it. Throws support::Error with the step's error.
// With a `release`, a message whose answer needs a link while the tunnel is still coming
// up (tunnel::TunnelManager::link_pending) is deferred (see ProcessMessageResult).
ProcessMessageResult handle_inbound_message(const Services& services, const std::string& channel,
                                            const std::string& sender, const std::string& text,
                                            const IntakeClaim& claim = {}, const IntakeRelease& release = {});

// The state machine for a message that is not a code for a conversation waiting for one.
// Throws as handle_inbound_message.
ProcessMessageResult handle_rule_based(const Services& services, const std::string& session_id,
                                       const std::string& channel, const std::string& sender,
                                       const std::string& text, const StepSettings& settings);

}  // namespace vellano::mail::handler
