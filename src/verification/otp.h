// One-time codes of the customer conversations: making, storing (bcrypt hash only) and
// confirming a six-digit code, the caps on how many codes a sender may ask for, and the
// comparison of phone numbers.
//
// store_otp and confirm_otp take the database mutex themselves, for short steps, and
// compute bcrypt between them without it: the caller must not hold the mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/database.h"
#include "support/error.h"

namespace vellano::verification {

// StudioReview: the search could not tell the customer's job and the same question would
// have been asked again; the customer was told the studio will look at the conversation.
enum class SessionState {
  Idle,
  WeddingSearch,
  WeddingConfirmed,
  ContactVerify,
  OtpPending,
  Verified,
  Delivered,
  Blocked,
  StudioReview,
};

// Exact, case-sensitive; anything else (also "") is Idle.
SessionState session_state_from_str(std::string_view text);
const char* session_state_str(SessionState s);

inline constexpr int kMaxAttempts = 3;
inline constexpr std::int64_t kOtpLifetimeSeconds = 300;
inline constexpr std::int64_t kBlockSeconds = 900;
inline constexpr int kCodesPerSenderPerHour = 5;
inline constexpr int kCodesPerJobPerDay = 20;

inline constexpr const char* kOtpLimitText = "Çok fazla doğrulama kodu istendi. Lütfen daha sonra tekrar deneyin.";

// The fresh codes one conversation (its job, channel and sender) may be sent in an hour
// after its first: a code that expired, or one the customer asks for again.
inline constexpr int kFreshCodesPerHour = 3;

// Too many codes were asked for (kOtpLimitText); nothing was stored.
class OtpLimitError : public support::Error {
 public:
  OtpLimitError() : support::Error(kOtpLimitText) {}
};

// The sender is blocked after too many wrong codes; nothing was stored. `minutes_left` is
// the block's rest rounded up (at least 1); `first_notice` is true for the one refusal of
// a block that tells the sender to wait (later refusals of the same block are false).
class OtpBlockedError : public support::Error {
 public:
  OtpBlockedError(std::int64_t minutes_left, bool first_notice)
      : support::Error("Gönderen geçici olarak engellendi; yeni doğrulama kodu verilmedi."),
        minutes_left(minutes_left),
        first_notice(first_notice) {}
  std::int64_t minutes_left;
  bool first_notice;
};

// The conversation had kFreshCodesPerHour fresh codes in the last hour; nothing was
// stored. `minutes_left` is the time, rounded up (at least 1), until the oldest of them is
// an hour old and another may go.
class FreshCodeLimitError : public support::Error {
 public:
  explicit FreshCodeLimitError(std::int64_t minutes_left)
      : support::Error("Bu görüşme için bir saatte gönderilebilecek yeni kodlar gönderildi."),
        minutes_left(minutes_left) {}
  std::int64_t minutes_left;
};

// Counts one failed attempt of the conversation's code without confirming anything (a
// wrong second factor). An unknown conversation changes nothing. Caller must not hold the
// database mutex.
void count_failed_attempt(db::DbMutex& db, const std::string& session_id);

// Six decimal digits, uniform over 000000–999999, from the system's secure generator.
// Throws support::Error when the generator fails.
std::string generate_otp();

// A bcrypt "$2b$" hash of the code at the current cost (12). Throws support::Error when
// the salt or the hash cannot be made.
std::string hash_otp(const std::string& code);
// Whether the code matches the hash; an unreadable hash does not match. Never throws.
bool otp_matches(const std::string& code, const std::string& hash);

// Stores a fresh code for the conversation: the hash, an expiry 300 s from now and the
// state "OTP_PENDING" (the attempt count and a block stay). Refused with OtpBlockedError
// while the sender (channel and key, whatever job) has a block of the last 900 s, and
// with OtpLimitError when the job and sender already had 5 codes in the last hour or the
// job 20 in the last day. An unknown conversation throws db::NoRowsError; a hashing or database failure its
// error, with nothing written.
void store_otp(db::DbMutex& db, const std::string& session_id, const std::string& code);

// store_otp for a fresh code that replaces the conversation's earlier one (the earlier
// code stops being valid). Also refused with FreshCodeLimitError when the conversation's
// job and sender had kFreshCodesPerHour fresh codes in the last hour.
void store_fresh_otp(db::DbMutex& db, const std::string& session_id, const std::string& code);

// What a typed code is for its conversation.
enum class CodeCheck {
  Confirmed,
  // Wrong, or not to be checked (blocked, no code, the third failed attempt).
  Wrong,
  // The conversation's code ran out before it was typed, and the typed code is that code.
  Expired,
};

// confirm_otp, with a late right code told apart: when the conversation's code ran out
// (an unreadable expiry counts as run out), the typed code is compared with it (bcrypt
// without the mutex) and is Expired when it is that code, which counts as no failed
// attempt; any other code typed then is Wrong and counted as a failed attempt. Otherwise
// as confirm_otp.
CodeCheck check_otp(db::DbMutex& db, const std::string& session_id, const std::string& code);

// Confirms a code. False (nothing written) while blocked — by the conversation's own
// blocked_until (unreadable counts as blocked) or by a block of the same job and sender
// in another conversation within 900 s — without a code, or with an expired one
// (unreadable expiry counts as expired; a code typed then that is not the expired one
// counts as a failed attempt, see check_otp). With 3 failed attempts it blocks for 900 s and
// answers false. Otherwise the attempt is counted before bcrypt runs (so parallel calls
// never pass 3) and, on a match against the unchanged hash of a conversation not blocked
// meanwhile, given back: the state becomes "VERIFIED", the hash is cleared and the answer
// is true. Database errors are thrown; an unknown conversation throws db::NoRowsError.
bool confirm_otp(db::DbMutex& db, const std::string& session_id, const std::string& code);

// Both numbers carry at least 10 ASCII digits and their last 10 digits agree. Pure.
bool phones_match(std::string_view a, std::string_view b);

#ifdef VELLANO_TEST_BUILD
namespace testing {
// The bcrypt cost of new hashes (12 by default; tests use the minimum, 4).
void set_bcrypt_cost(int cost);
}  // namespace testing
#endif

}  // namespace vellano::verification
