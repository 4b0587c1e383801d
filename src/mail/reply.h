// What every step of the conversation engine shares: the result of a step, the settings it
// runs with, and the customer reply, stored with the step's state write and sent once the
// database mutex is released.
#pragma once

#include <optional>
#include <string>

#include "db/connection.h"
#include "mail/decision.h"
#include "mail/services.h"
#include "settings/settings.h"
#include "verification/otp.h"

namespace vellano::mail::handler {

// The outcome of one inbound message.
struct ProcessMessageResult {
  std::string session_id;
  std::string reply;
  std::string state;  // a SessionState name
  std::optional<std::string> wedding_id;
  std::optional<std::string> delivery_id;
  // The intake claim said the message was handled before: nothing was stored or sent, and
  // every other field is empty.
  bool already_handled = false;
  // The answer needs a link while the customer connection is still coming up: the message
  // was taken back (its inbound text removed, the claim released) and nothing was sent;
  // the caller leaves it to be taken again by a later cycle.
  bool deferred = false;
};

// The result of a step that ended in `state`. Pure.
ProcessMessageResult result_of(const std::string& session_id, const std::string& reply,
                               verification::SessionState state, const std::optional<std::string>& job,
                               const std::optional<std::string>& delivery);

// The settings of one step, loaded once. When the secret store could not be read, the
// values come without secrets and every send of the step fails at once with the store's
// text (`secret_error`), logged as a failed send.
struct StepSettings {
  settings::AppSettings values;
  std::optional<std::string> secret_error;
};

// Loads the settings; a secret-store failure falls back to the settings without secrets.
// Throws the database error. Caller holds the database mutex.
StepSettings load_step_settings(db::Connection& conn);

// A reply stored and waiting to be sent once the database mutex is released.
struct PendingReply {
  StepSettings settings;
  std::string channel;
  std::string sender;
  std::string text;
  bool send_email = false;
  bool send_whatsapp = false;
};

// Stores the reply as the conversation's outbound message (a failure throws the database
// error) and says what is to be sent: on "whatsapp" always by the relay, on "email" by
// mail unless suppressed, on any other channel nothing. Caller holds the database mutex,
// normally inside the transaction of the state write.
PendingReply reply_customer(db::Connection& conn, const StepSettings& settings, const std::string& channel,
                            const std::string& sender, const std::string& session_id, const std::string& text,
                            bool suppress_email);

// Sends a stored reply. A failure is written to standard error and never thrown. Caller
// must not hold the database mutex.
void send_reply(const PendingReply& reply);

// Stores the outcome's reply with its state write in one transaction, then sends it
// unlocked; the result is the one the outcome reports. Throws the database error. Caller
// must not hold the database mutex.
ProcessMessageResult answer(const Services& services, const StepSettings& settings, const std::string& session_id,
                            const std::string& channel, const std::string& sender, const decision::Outcome& out);

}  // namespace vellano::mail::handler
