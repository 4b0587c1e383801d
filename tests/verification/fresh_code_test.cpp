// ctest-labels: engine server
// A late code and codes issued again, under the test clock: a code typed after it ran out
// is told apart from a wrong one, and one conversation gets at most three fresh codes an
// hour.
#include <gtest/gtest.h>

#include "db/time.h"
#include "verification/otp.h"
#include "verification/otp_fixture.h"

namespace vellano::testing {
namespace {

namespace v = vellano::verification;

class FreshCode : public OtpFixture {};

TEST_F(FreshCode, ALateRightCodeIsExpiredAndNoFailedAttemptAndALateWrongOneIsCounted) {
  const auto s = session();
  v::store_otp(db(), s, "482913");
  advance(450);  // seven and a half minutes after the code
  EXPECT_EQ(v::check_otp(db(), s, "482913"), v::CodeCheck::Expired);
  EXPECT_EQ(col(s, "attempt_count"), "0");
  EXPECT_EQ(col(s, "state"), "OTP_PENDING");
  EXPECT_EQ(v::check_otp(db(), s, "111111"), v::CodeCheck::Wrong);
  EXPECT_EQ(col(s, "attempt_count"), "1");
  // The fresh code replaces the late one: the old one is wrong now, the new one right.
  v::store_fresh_otp(db(), s, "730164");
  EXPECT_EQ(v::check_otp(db(), s, "482913"), v::CodeCheck::Wrong);
  EXPECT_EQ(v::check_otp(db(), s, "730164"), v::CodeCheck::Confirmed);
  EXPECT_EQ(col(s, "state"), "VERIFIED");
}

TEST_F(FreshCode, TheThirdWrongCodeStillBlocksWhateverRanOut) {
  const auto s = session();
  v::store_otp(db(), s, "482913");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(v::check_otp(db(), s, "000000"), v::CodeCheck::Wrong);
  advance(301);
  EXPECT_EQ(v::check_otp(db(), s, "000001"), v::CodeCheck::Wrong);  // the third
  // The late right code is refused by the block, not told as expired.
  EXPECT_EQ(v::check_otp(db(), s, "482913"), v::CodeCheck::Wrong);
  EXPECT_EQ(col(s, "state"), "BLOCKED");
  EXPECT_THROW(v::store_fresh_otp(db(), session(), "111111"), v::OtpBlockedError);
}

TEST_F(FreshCode, AConversationGetsThreeFreshCodesAnHourAndIsToldWhenTheNextMayGo) {
  const auto s = session();
  v::store_otp(db(), s, "100000");
  v::store_fresh_otp(db(), s, "100001");
  advance(600);
  v::store_fresh_otp(db(), s, "100002");
  advance(600);
  v::store_fresh_otp(db(), s, "100003");
  advance(60);
  try {
    v::store_fresh_otp(db(), s, "100004");
    ADD_FAILURE() << "a fourth fresh code was stored";
  } catch (const v::FreshCodeLimitError& e) {
    EXPECT_EQ(e.minutes_left, 39);  // the first fresh code is 21 minutes old
  }
  // Nothing was stored: the third fresh code is still the one.
  EXPECT_EQ(v::check_otp(db(), s, "100003"), v::CodeCheck::Confirmed);
  // The cap is the conversation's: another sender of the job is not held by it.
  const auto other = session("esi@example.com");
  v::store_otp(db(), other, "200000");
  EXPECT_NO_THROW(v::store_fresh_otp(db(), other, "200001"));
  // Once the first fresh code is an hour old, one more may go.
  const auto again = session();
  advance(39 * 60 + 1);
  EXPECT_NO_THROW(v::store_fresh_otp(db(), again, "100005"));
}

}  // namespace
}  // namespace vellano::testing
