// The customer conversations: one open conversation per sender and channel, its stored
// messages and state, and the comparison of a claimed contact with a job's contacts on
// record.
//
// Functions taking db::Connection& run on the caller's hold of the database mutex, take
// no lock of their own and throw the database layer's error unchanged. verify_contact is
// pure and never fails.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "db/connection.h"
#include "db/models.h"
#include "verification/otp.h"

namespace vellano::verification {

// The key a sender's conversations are filed under: the normalised number on "whatsapp",
// the trimmed, lower-cased address on "email", the trimmed text on any other channel.
std::string conversation_key(const std::string& channel, const std::string& sender);

// The open conversation (none of "DELIVERED", "BLOCKED", "VERIFIED"; the latest updated
// when several) of the channel and the sender's key, or a new "IDLE" one. Returns its id.
std::string get_or_create_session(db::Connection& conn, const std::string& channel, const std::string& sender);

// Stores one message ("inbound" or "outbound") of the conversation, content as given.
void add_message(db::Connection& conn, const std::string& session_id, const std::string& direction,
                 const std::string& content);

// The conversation's state and job. An unknown id throws db::NoRowsError.
std::pair<SessionState, std::optional<std::string>> get_session_state(db::Connection& conn,
                                                                      const std::string& session_id);

// Writes the state and updated_at; the job id only when one is given (it is never cleared
// here). An unknown id changes nothing.
void update_session_state(db::Connection& conn, const std::string& session_id, SessionState state,
                          const std::optional<std::string>& wedding_id);

// The outcome of comparing a claimed contact with a job.
struct ContactCheck {
  std::string message;
  bool matched = false;    // the claim is a contact on record
  bool needs_otp = false;  // a code must go to the contact on record
  bool no_contact = false; // the job has no usable contact on record for the channel
  bool operator==(const ContactCheck&) const = default;
};

inline constexpr const char* kNoContactText =
    "Kaydınızda iletişim bilgisi bulunmuyor. Lütfen fotoğrafçınızla iletişime geçerek e-posta adresinizi sisteme "
    "eklemesini isteyin.";
inline constexpr const char* kNoPhoneText =
    "Kaydınızda telefon bilgisi bulunmuyor. Lütfen fotoğrafçınızla iletişime geçerek numaranızı sisteme eklemesini "
    "isteyin.";

// Compares the claimed contact of a sender on the channel with the job's contacts on
// record. Pure.
ContactCheck verify_contact(const db::models::Wedding& job, const std::string& channel, const std::string& claim);

}  // namespace vellano::verification
