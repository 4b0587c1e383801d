// The conversation engine: one inbound customer message at a time, whatever its channel,
// is filed under the sender's conversation, answered, and — once the writer is proved to
// be the job's customer — turned into a delivery (the gate, finalisation), as is the
// customer's code typed into the web verification form.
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

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>


#include "customer_copy/customer_copy.h"
#include "db/connection.h"
#include "delivery/web_verification.h"
#include "mail/decision.h"
#include "mail/services.h"
#include "settings/settings.h"
#include "wedding/records.h"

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

// The state machine for a message that is not a code for a conversation waiting for one.
// Throws as handle_inbound_message.
ProcessMessageResult handle_rule_based(const Services& services, const std::string& session_id,
                                       const std::string& channel, const std::string& sender,
                                       const std::string& text, const StepSettings& settings);

// The text searched for the conversation's job: its first ten inbound texts, oldest first,
// each cut to the part the search reads (wedding::search::searched_part), each distinct
// text once, and the current text unless it is among them, joined by one space. A failing query counts as no stored texts. Caller holds the database mutex.
std::string build_search_text(db::Connection& conn, const std::string& session_id, const std::string& current);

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

// The verification link of the web form for this conversation, or the customer text that
// explains why there is none. Blocks for the public-address check (up to about 10 s).
decision::LiveLink require_live_verify_link(const Services& services, const settings::AppSettings& settings,
                                            const std::string& session_id);

// The reply after a code was issued to `email` (never holds the code). Pure.
std::string build_otp_reply_to_sender(const customer_copy::CustomerCopy& copy, const wedding::Wedding& job,
                                      const std::string& channel, const std::string& sender,
                                      const std::string& email, const std::string& verify_link,
                                      bool code_mail_failed);

// The delivery gate: none when a delivery of the job may go out for this conversation,
// otherwise the customer text refusing it. Never throws.
std::optional<std::string> ensure_delivery_allowed(const Services& services, const std::string& session_id,
                                                   const std::optional<std::string>& wedding_id,
                                                   const settings::AppSettings& settings);

// The text finalisation fails with when the conversation is not (or no longer) verified
// and has no delivery of its own.
inline constexpr const char* kNotVerifiedText = "Bu konuşma için teslimat başlatılamadı: doğrulama tamamlanmadı.";

// The conversation's answer when the web form was completed for a sender who is not on the
// job's record: the link went to the address on record, not to this conversation.
inline constexpr const char* kLinkToRecordText =
    "Doğrulama, kayıtlı e-posta adresi üzerinden tamamlandı. İndirme bağlantısı kayıtlı e-posta adresine "
    "gönderildi.";

// Makes the delivery of a verified conversation: gate, contact check, rescan, public
// address, delivery, delivery e-mail, the reply, and "DELIVERED". The counts told are the
// package's (the job's photos and videos after the rescan). The delivery e-mail goes to
// the e-mail sender in the chat and, with `web` (a code confirmed on the web form, which
// proves the mailbox on record), to the job's address on record; the reply carries the
// link only for a proved sender (in the chat always; with `web` a sender whose address or
// number is on record), otherwise it says the link went to the address on record. The
// "DELIVERED" write drops the conversation's owed-link mark and its wait (see
// send_pending_link); a
// failure to get the public address is of the kind LinkUnreachable, whatever its text.
// One delivery per conversation: the conversation must be "VERIFIED"; a call
// while another runs for it waits (holding no lock) and returns that one's result or
// error; a call after it returns the delivery made for the conversation. Throws
// support::Error with a customer text or the failing step's error.
ProcessMessageResult finalize_delivery_inner(const Services& services, const std::string& session_id,
                                             const std::string& channel, const std::string& sender,
                                             const std::optional<std::string>& wedding_id, bool web);
ProcessMessageResult finalize_delivery_inner(const Services& services, const std::string& session_id,
                                             const std::string& channel, const std::string& sender,
                                             const std::optional<std::string>& wedding_id, bool web,
                                             const StepSettings& settings);

// The customer text for a failure of finalisation (its outermost message). Pure.
std::string friendly_delivery_error(const std::exception& error, const customer_copy::CustomerCopy& copy);

// The download page's data, and the page after a confirmed code whose link could not be
// issued yet (its text is CustomerCopy::link_follows_message). The download server shows
// them, so they are its types.
using WebVerificationResult = delivery::WebVerificationResult;
using WebLinkPending = delivery::WebLinkPending;

inline constexpr const char* kBadCodeFormatText = "Lütfen 6 haneli doğrulama kodunu girin.";
inline constexpr const char* kPhoneMissingText = "Telefon numaranızı girin.";
inline constexpr const char* kSessionMissingText = "Oturum bulunamadı.";
inline constexpr const char* kCodeRefusedText = decision::kWebCodeRefusedText;
inline constexpr const char* kNoDeliveryText = "Teslimat oluşturulamadı.";
inline constexpr const char* kNoLinkText = "Teslimat oluşturuldu ancak indirme linki alınamadı.";
inline constexpr const char* kBadLinkText = "İndirme bağlantısı geçersiz.";
inline constexpr const char* kWebFailureText =
    "Şu an işleminizi tamamlayamadık. Lütfen birkaç dakika sonra tekrar deneyin veya stüdyonuzla iletişime geçin.";

// The download page's data, the page saying the link follows, or the customer text for the
// form. The code's form and a phone that is not blank are checked before anything is read,
// so a mistyped form never uses up the code. The phone decides nothing else: it is compared
// with nothing and stored nowhere; the code to the address on record is the proof. The form
// then runs the conversation's decision with the channel "web" (a code is right only for its
// own conversation), nothing typed is written onto the job, and a gate refusal sends the
// conversation back to the search as in the chat. A conversation owed its link (see
// send_pending_link) takes the code it confirmed again: the link goes now when it can,
// otherwise the page says it follows; after the link went, the same code shows the
// conversation's delivery again. Any other code there is refused and counted. Of two forms
// with the right code one makes the delivery; the other shows it too, or is refused when it
// lost the code before that one kept it. Never throws. Takes the database mutex for its steps; the
// caller must not hold it.
delivery::WebVerification handle_web_verification(
    const Services& services, const std::string& session_id, const std::string& code,
    const std::optional<std::string>& phone);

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

}  // namespace vellano::mail::handler
