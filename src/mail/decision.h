// What the conversation engine does with one inbound message, as a pure function of what
// it knows so far.
//
// The engine (mail/handler.h) fills a Facts value with what it read at the start of the
// step and calls decide(). The answer is either one more thing to find out or do (a Need:
// a database read, a search, the contact check, the live link, the delivery gate, a state
// write that must come first, a code to store or mail), which the engine performs,
// records in the Facts and asks again; or the step's Outcome: the reply with its state
// write, or the hand-over to delivery finalisation. Nothing here touches the database,
// the network or the clock; every function is pure, never throws and may run on any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "customer_copy/customer_copy.h"
#include "support/error.h"
#include "verification/otp.h"
#include "verification/sessions.h"
#include "wedding/records.h"

namespace vellano::mail::decision {

using verification::SessionState;

inline constexpr const char* kWrongCodeText = "Doğrulama kodu hatalı. Lütfen tekrar deneyin.";
// A code put inside a sentence while one is pending: told once per conversation.
inline constexpr const char* kCodeAloneText =
    "Doğrulama kodunu lütfen tek başına gönderin: yalnızca 6 haneli kodu, başka bir şey yazmadan (ör. 123456).";
// While a sender is blocked no code is issued; told once per block with the minutes left.
inline constexpr const char* kBlockWaitText =
    "Çok fazla hatalı kod denemesi yapıldı. Yeni bir doğrulama kodu isteyebilmek için lütfen {} dakika bekleyin.";
// The web form: a wrong, expired or blocked code.
inline constexpr const char* kWebCodeRefusedText = "Kod hatalı veya süresi dolmuş. E-postanızdaki kodu kontrol edin.";
// Said to the customer, so it names nothing of the studio's own screens.
inline constexpr const char* kLinkInactiveText =
    "Dosyalarınıza giden bağlantıyı şu an gönderemiyoruz. Lütfen biraz sonra bize tekrar yazın.";
inline constexpr const char* kWaitingLinkDownText = "Merhaba,\n\nDoğrulama bağlantısı şu an kullanılamıyor.\n\n{}";
inline constexpr const char* kProductName = "Vellano";
// The least score of a candidate whose contact on record is still a placeholder.
inline constexpr double kPlaceholderJobScore = 60.0;

// The reply to a code typed after it ran out begins with this, and the reply after a
// fresh code went (unless its mail failed) goes on with kFreshCodeSentText.
inline constexpr const char* kCodeExpiredText =
    "Girdiğiniz doğrulama kodunun süresi dolmuştu (kodlar 5 dakika geçerlidir).";
inline constexpr const char* kFreshCodeSentText = "Yeni bir doğrulama kodu gönderdik.";
// The page's text after a code typed there had run out and a fresh one went.
inline constexpr const char* kWebCodeExpiredText =
    "Girdiğiniz kodun süresi dolmuştu. Kayıtlı e-posta adresine yeni bir kod gönderdik; lütfen e-postadaki yeni "
    "kodu girin.";
// The page when the fresh code could not be mailed.
inline constexpr const char* kWebFreshCodeFailedText =
    "Girdiğiniz kodun süresi dolmuştu. Yeni kod şu an gönderilemedi; lütfen biraz sonra tekrar deneyin veya "
    "stüdyonuzla iletişime geçin.";
// No more fresh codes for the conversation this hour: {} is the minutes until one may go.
inline constexpr const char* kFreshCodeLimitText =
    "Bu görüşme için son bir saat içinde 3 yeni doğrulama kodu gönderildi; şu an yenisini gönderemiyoruz. Lütfen {} "
    "dakika sonra tekrar isteyin veya stüdyonuzla iletişime geçin.";

// The one-time code of a message: the six ASCII digits of the first line (split at "\n", a
// trailing "\r" dropped) that holds exactly one six-digit number and otherwise only white
// space, punctuation and the words "kod", "kodu", "kodum", "kodunuz", "doğrulama", "şifre"
// (any case, Turkish rules): "123456", "Kodum: 925359", "kod 925359". A number inside any
// other sentence is no code ("Kodum 168840 teşekkürler").
std::optional<std::string> find_code(std::string_view text);

// Whether the message asks for a new code: it names the code ("kod", "kodu", "şifre", …)
// and says it did not come or asks for it again ("yeni", "tekrar", "yeniden", "gelmedi",
// "ulaşmadı", "süresi doldu", …), with or without the Turkish letters. "Yeni kod
// gönderebilir misiniz?", "kod gelmedi, tekrar gönderir misiniz", "sifre ulasmadi". Pure.
bool asks_for_new_code(std::string_view text);

// Whether the text holds a run of exactly six ASCII digits anywhere (a code the customer
// may have put inside a sentence).
bool has_six_digit_number(std::string_view text);

// The verification link of the conversation, or the text telling why there is none.
struct LiveLink {
  std::optional<std::string> link;
  std::string text;  // when there is no link
};

// Limited: the request caps of the job and sender; FreshLimited: the fresh codes of the
// conversation this hour (verification::kFreshCodesPerHour).
enum class CodeIssue { NotYet, Stored, Limited, FreshLimited, Blocked };

// Why a code is issued again in a conversation that had one: the typed code had run out,
// or the customer asked for a new one.
enum class Renewal { None, Expired, Asked };

// A job of which the sender is one of the addresses or numbers, and the link of its
// latest sent delivery.
struct SenderDelivery {
  std::string job_id;
  std::string link;
};

struct Facts {
  // Read at the start of the step.
  std::string channel;
  std::string sender;
  std::string text;
  std::string preset;       // normalised workspace preset
  std::string studio_name;  // the setting photographer_name
  SessionState state = SessionState::Idle;
  std::optional<std::string> job_id;
  bool has_code = false;  // find_code found a code in the text
  // A six-digit number inside a sentence (no code by find_code).
  bool inline_digits = false;
  // The web form: the channel is "web", the conversation's own channel and sender are
  // `sender` and `conversation_channel`. The phone typed beside the code decides nothing
  // (the code to the address on record is the proof), so it is not among the facts.
  std::string conversation_channel;

  // Found out or done on request.
  std::optional<bool> code_confirmed;
  // With code_confirmed false: the typed code was the conversation's, but it had run out.
  bool code_expired = false;
  std::optional<wedding::Wedding> job;  // the stored job, read
  std::optional<std::string> search_text;
  std::optional<std::vector<wedding::WeddingSearchResult>> hits;
  std::optional<bool> register_empty;
  std::optional<verification::ContactCheck> contact;  // of the sender with the step's job
  std::optional<LiveLink> live_link;
  std::optional<std::optional<std::string>> gate_refusal;  // none inside: allowed
  std::optional<std::optional<std::string>> latest_link;
  bool verified_written = false;
  bool confirmed_written = false;
  CodeIssue code = CodeIssue::NotYet;
  std::int64_t block_minutes = 0;  // with CodeIssue::Blocked: the minutes left, at least 1
  std::int64_t fresh_minutes = 0;  // with CodeIssue::FreshLimited: the minutes left, at least 1
  bool block_notice = false;       // with CodeIssue::Blocked: this step tells the wait
  std::optional<bool> code_alone_told;  // the conversation was already told to send the code alone
  std::optional<bool> code_mail_sent;
  std::optional<std::string> finalize_error;  // finalisation failed after a confirmed code
  // The kind of that failure; none when it was not one of our own errors (its message is
  // then read instead, see friendly_delivery_error).
  std::optional<support::ErrorKind> finalize_error_kind;
  // The conversation was marked as owed its link (after a finalisation that could not
  // issue one right after a confirmed code).
  bool link_pending_marked = false;

  // Found out with AskedBefore: the conversation was already sent the question the step
  // would ask.
  std::optional<bool> asked_before;

  // Found out with Search: a job the sender is on record for whose link went out.
  std::optional<SenderDelivery> sender_delivery;
  // Found out with ReminderSent: the conversation was already sent that job's link reminder.
  std::optional<bool> reminder_sent;

  // The customer connection is still coming up and the message may be taken again later:
  // an answer that needs a link waits for it (see hold_for_link).
  bool link_pending = false;
  // Found out with live_link when it has no link: the conversation's latest reply already
  // told the customer that no link can be had.
  bool link_down_told = false;
};

struct Need {
  enum class Kind {
    ConfirmCode,    // confirm the message's code → code_confirmed
    ReadJob,        // read the stored job → job (a failure ends the step)
    Search,         // search text and hits, and the sender's job with a sent link → search_text, hits, sender_delivery
    RegisterEmpty,  // whether the job list is empty or unreadable → register_empty
    Contact,        // verify_contact of the sender with `job` → contact
    LiveLink,       // the verification link → live_link
    Gate,           // the delivery gate for `job_id` → gate_refusal
    LatestLink,     // the job's latest sent link → latest_link
    WriteVerified,  // "VERIFIED" with `job_id` (and the contact update when asked) → verified_written
    WriteConfirmed, // "WEDDING_CONFIRMED" with `job_id` → confirmed_written
    IssueCode,      // draw and store a code → code (Stored or Limited)
    SendCodeMail,   // the code e-mail to `email` with `link` → code_mail_sent
    CodeAloneTold,  // whether the conversation was told to send the code alone → code_alone_told
    AskedBefore,      // whether the conversation was already sent `text` → asked_before
    MarkLinkPending,  // mark the "VERIFIED" conversation as owed its link → link_pending_marked
    ReminderSent,     // whether the conversation was already sent `text` → reminder_sent
  };
  Kind kind;
  std::optional<wedding::Wedding> job;
  std::optional<std::string> job_id;
  std::string email;
  std::string link;
  bool update_contact = false;
  // SendCodeMail: the sender is not on the job's record (the studio is told of the attempt).
  bool unlisted_sender = false;
  // AskedBefore, ReminderSent: the text.
  std::string text;
  // IssueCode: a fresh code replacing the conversation's earlier one (its own cap);
  // SendCodeMail: the mail says the earlier code is no longer valid.
  Renewal renewal = Renewal::None;
};

struct StateWrite {
  SessionState state;
  std::optional<std::string> job_id;  // none: the stored job id stays
  bool operator==(const StateWrite&) const = default;
};

struct Outcome {
  enum class Kind {
    Reply,     // store the reply with the write in one transaction, then send it
    Finalize,  // hand over to finalize_delivery_inner for `finalize_job`
    Defer,     // the answer needs a link that is not there yet: leave the message unclaimed
    Quiet,     // store the write, but no reply: the customer was told this already
    Silent,    // nothing is answered and nothing is written
  };
  Kind kind = Kind::Reply;
  std::optional<StateWrite> write;
  std::string reply;
  bool suppress_email = false;
  SessionState reported = SessionState::Idle;
  std::optional<std::string> reported_job;
  std::string finalize_job;
  // Finalisation right after a confirmed code: a failure is answered, not thrown.
  bool answer_failure = false;
};

struct Decision {
  std::optional<Need> need;
  Outcome outcome;  // meaningful when there is no need
};

// Whether a finalisation that failed with this kind could not issue the link only for now
// (the customer connection is down, the job's files are not there yet): a customer whose
// code was confirmed is then told that the link follows, and it does.
bool link_can_follow(support::ErrorKind kind);

// The text telling a proved customer that the owed link follows: confirmed on the page
// (`web`), to the address on record and to the conversation's sender only when on record;
// confirmed in the chat, to the sender on the conversation's channel. Pure.
std::string link_follows_text(const customer_copy::CustomerCopy& copy, const wedding::Wedding& job, bool web,
                              const std::string& channel, const std::string& sender);

// Never finalises without a job id: an inconsistent conversation row is answered as a
// new search (on the web form: the job-not-found text).
Decision decide(const Facts& facts);

// Applied to every answer of decide() by the engine, apart from the table itself: while
// `link_pending` holds, a step about to do what only a link makes worthwhile (ask for the
// live link, use up a typed code, write "VERIFIED", finalise) defers instead, before any
// code is drawn or used; and a reply that would tell the customer once more that no link
// can be had becomes Quiet when `link_down_told`. Anything else is returned unchanged.
Decision hold_for_link(const Facts& facts, Decision d);

// The reply after a code was issued (two paragraphs; it never holds the code).
std::string otp_reply_to_sender(const customer_copy::CustomerCopy& copy, const wedding::Wedding& job,
                                std::string_view channel, std::string_view sender, std::string_view email,
                                std::string_view verify_link, bool code_mail_failed);

// The reply after a fresh code was issued (it never holds the code): why (the code had run
// out, or the customer asked), then where it went as otp_reply_to_sender says it. Pure.
std::string fresh_code_reply(const customer_copy::CustomerCopy& copy, const wedding::Wedding& job,
                             std::string_view channel, std::string_view sender, std::string_view email,
                             std::string_view verify_link, bool code_mail_failed, Renewal renewal);

// Whether a reply by e-mail to `sender` would reach the mailbox the code e-mail went to
// (`code_email`): the addresses are one conversation key. Pure.
bool same_mailbox(std::string_view sender, std::string_view code_email);

// The customer text for a failure of finalisation, by the kind of the error; `message`
// (its outermost message) is shown in the texts that quote it.
std::string friendly_delivery_error(support::ErrorKind kind, std::string_view message,
                                    const customer_copy::CustomerCopy& copy);

// The kind read from a message, for a failure that carries none: an exception that is not
// one of ours (the standard library's, a library's) reaching the finalisation. It knows
// the texts that name the customer link, missing files and a missing record.
support::ErrorKind delivery_error_kind_of_message(std::string_view message);

// The customer text for such a failure: friendly_delivery_error of the kind read from
// the message.
std::string friendly_delivery_error(std::string_view message, const customer_copy::CustomerCopy& copy);

}  // namespace vellano::mail::decision
