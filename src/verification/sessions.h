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
#include <vector>

#include "db/connection.h"
#include "verification/otp.h"
#include "wedding/records.h"

namespace vellano::verification {

// The key a sender's conversations are filed under: the normalised number on "whatsapp",
// the trimmed, lower-cased address on "email", the trimmed text on any other channel.
std::string conversation_key(const std::string& channel, const std::string& sender);

// The open conversation (none of "DELIVERED", "BLOCKED", "VERIFIED", though a "VERIFIED" one
// still owed its link stays open: its customer is never asked to prove it again; the latest
// updated when several) of the channel and the sender's key, or a new "IDLE" one. Returns
// its id.
std::string get_or_create_session(db::Connection& conn, const std::string& channel, const std::string& sender);

// A conversation whose code was confirmed while its link could not be issued: the link
// is owed to it and follows without a new message from the customer.
struct PendingLink {
  std::string session_id;
  std::string channel;
  std::string sender;
  std::string wedding_id;
  bool web = false;  // confirmed on the web page (proves the mailbox on record only)
};

// Keeps the bcrypt hash of the code the conversation just confirmed (the code itself is
// never stored), so the same code typed again on the page is known. An unknown id changes
// nothing.
void keep_confirmed_code(db::Connection& conn, const std::string& session_id, const std::string& code_hash);

// Marks a "VERIFIED" conversation as owed its link, with how it was proved. An unknown id
// changes nothing.
void mark_link_pending(db::Connection& conn, const std::string& session_id, bool web);

// Drops the mark (the link went) and what kept the link waiting; the confirmed code's
// hash stays.
void clear_link_pending(db::Connection& conn, const std::string& session_id);

// The conversation's owed link, when it is "VERIFIED", has a job and carries the mark.
std::optional<PendingLink> pending_link(db::Connection& conn, const std::string& session_id);

// Every owed link, oldest conversation first.
std::vector<PendingLink> pending_links(db::Connection& conn);

// The hash kept by keep_confirmed_code; none when none was kept.
std::optional<std::string> confirmed_code_hash(db::Connection& conn, const std::string& session_id);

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
ContactCheck verify_contact(const wedding::Wedding& job, const std::string& channel, const std::string& claim);

}  // namespace vellano::verification
