// ctest-labels: server
// One-time codes under the test clock: expiry, attempts and blocks, parallel attempts,
// the request caps, blocks across conversations, and the phone comparison.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "db/time.h"
#include "verification/otp.h"
#include "verification/otp_fixture.h"
#include "wedding/repository.h"

namespace vellano::testing {
namespace {

namespace v = vellano::verification;

class Otp : public OtpFixture {
 protected:
  void set(const std::string& s, const std::string& c, const std::string& value) {
    auto g = db().lock();
    g->execute("UPDATE message_sessions SET " + c + " = ?2 WHERE id = ?1", s, value);
  }
};

TEST_F(Otp, ACodeIsRightOnlyForItsOwnConversation) {
  // Two conversations of one job, each waiting for its own code.
  const std::string mine = session("musteri@example.com");
  const std::string theirs = session("baska@example.com");
  v::store_otp(db(), mine, "111111");
  v::store_otp(db(), theirs, "222222");
  EXPECT_FALSE(v::confirm_otp(db(), mine, "222222"));
  EXPECT_EQ(col(mine, "state"), "OTP_PENDING");
  EXPECT_EQ(col(theirs, "state"), "OTP_PENDING");
  EXPECT_FALSE(v::confirm_otp(db(), theirs, "111111"));
  EXPECT_TRUE(v::confirm_otp(db(), theirs, "222222"));
  EXPECT_EQ(col(theirs, "state"), "VERIFIED");
  // The other conversation's code, now used up, still opens nothing here.
  EXPECT_FALSE(v::confirm_otp(db(), mine, "222222"));
  EXPECT_TRUE(v::confirm_otp(db(), mine, "111111"));
}

TEST_F(Otp, CodesAreSixDigitsAndSpread) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto c = v::generate_otp();
    ASSERT_EQ(c.size(), 6u);
    for (char ch : c) ASSERT_TRUE(ch >= '0' && ch <= '9');
    seen.insert(c);
  }
  EXPECT_GT(seen.size(), 190u);
}

TEST_F(Otp, StoredAsBcryptOnlyAndConfirmedOnce) {
  auto s = session();
  v::store_otp(db(), s, "123456");
  EXPECT_EQ(col(s, "state"), "OTP_PENDING");
  EXPECT_EQ(col(s, "otp_hash").rfind("$2b$04$", 0), 0u);
  EXPECT_EQ(col(s, "otp_hash").find("123456"), std::string::npos);
  EXPECT_TRUE(v::confirm_otp(db(), s, "123456"));
  EXPECT_EQ(col(s, "state"), "VERIFIED");
  EXPECT_EQ(col(s, "otp_hash"), "");
  EXPECT_EQ(col(s, "attempt_count"), "0");
  EXPECT_FALSE(v::confirm_otp(db(), s, "123456"));
}

TEST_F(Otp, ExpiredAndMissingAndUnreadableTimes) {
  auto s = session();
  EXPECT_FALSE(v::confirm_otp(db(), s, "123456"));  // no code
  EXPECT_EQ(col(s, "attempt_count"), "0");
  v::store_otp(db(), s, "123456");
  advance(301);
  EXPECT_FALSE(v::confirm_otp(db(), s, "123456"));
  EXPECT_EQ(col(s, "attempt_count"), "0");
  v::store_otp(db(), s, "123456");
  set(s, "otp_expires", "bozuk");
  EXPECT_FALSE(v::confirm_otp(db(), s, "123456"));  // unreadable expiry is expired
  v::store_otp(db(), s, "123456");
  set(s, "blocked_until", "bozuk");
  EXPECT_FALSE(v::confirm_otp(db(), s, "123456"));  // unreadable block is a block
  EXPECT_EQ(col(s, "attempt_count"), "0");
}

TEST_F(Otp, ThreeWrongThenRightIsBlockedForFifteenMinutes) {
  auto s = session();
  v::store_otp(db(), s, "123456");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(v::confirm_otp(db(), s, "000000"));
  EXPECT_EQ(col(s, "attempt_count"), "3");
  EXPECT_FALSE(v::confirm_otp(db(), s, "123456"));
  EXPECT_EQ(col(s, "state"), "BLOCKED");
  const auto until = db::parse_iso(col(s, "blocked_until"));
  ASSERT_TRUE(until);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(until->time_since_epoch()).count(),
            support::clock::unix_now() + 900);
  advance(899);
  EXPECT_FALSE(v::confirm_otp(db(), s, "123456"));
  // A new conversation of the same sender gets no code until the 900 s are over; the
  // first refusal of the block is the one that tells the wait.
  auto fresh = session();
  for (bool first : {true, false}) {
    try {
      v::store_otp(db(), fresh, "654321");
      ADD_FAILURE() << "a code was stored while blocked";
    } catch (const v::OtpBlockedError& e) {
      EXPECT_EQ(e.minutes_left, 1);
      EXPECT_EQ(e.first_notice, first);
    }
  }
  EXPECT_EQ(col(fresh, "otp_hash"), "");
  EXPECT_EQ(col(fresh, "attempt_count"), "0");
  advance(2);
  v::store_otp(db(), fresh, "654321");
  EXPECT_TRUE(v::confirm_otp(db(), fresh, "654321"));
  // Another sender of the same job was never blocked.
  auto other = session("baska@example.com");
  advance(-2);
  v::store_otp(db(), other, "111111");
  EXPECT_TRUE(v::confirm_otp(db(), other, "111111"));
}

TEST_F(Otp, ParallelAttemptsNeverCountPastThree) {
  auto s = session();
  v::store_otp(db(), s, "123456");
  std::vector<std::thread> ts;
  std::atomic<int> yes{0};
  for (int i = 0; i < 12; ++i)
    ts.emplace_back([&] {
      if (v::confirm_otp(db(), s, "999999")) ++yes;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(yes.load(), 0);
  EXPECT_EQ(col(s, "attempt_count"), "3");
}

TEST_F(Otp, ParallelRequestsNeverPassTheHourlyCap) {
  // Eight requests at once from one sender: the cap is re-checked inside the write, so
  // exactly five are stored, however the threads interleave.
  auto s = session();
  std::vector<std::thread> ts;
  std::atomic<int> stored{0}, limited{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      try {
        v::store_otp(db(), s, "123456");
        ++stored;
      } catch (const v::OtpLimitError&) {
        ++limited;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(stored.load(), 5);
  EXPECT_EQ(limited.load(), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM otp_events"), 5);
}

TEST_F(Otp, RequestCapsPerSenderHourAndJobDay) {
  auto s = session();
  for (int i = 0; i < 5; ++i) v::store_otp(db(), s, "123456");
  EXPECT_THROW(v::store_otp(db(), s, "123456"), v::OtpLimitError);
  auto again = session();  // a new conversation does not reset the cap
  EXPECT_THROW(v::store_otp(db(), again, "123456"), v::OtpLimitError);
  advance(3601);
  v::store_otp(db(), again, "123456");
  // 20 per job and day across senders.
  int stored = 6;
  for (int i = 0; stored < 20; ++i) {
    auto o = session("kisi" + std::to_string(i) + "@example.com");
    for (int k = 0; k < 5 && stored < 20; ++k, ++stored) v::store_otp(db(), o, "123456");
  }
  try {
    v::store_otp(db(), session("yeni@example.com"), "123456");
    ADD_FAILURE() << "no limit";
  } catch (const v::OtpLimitError& e) {
    EXPECT_STREQ(e.what(), "Çok fazla doğrulama kodu istendi. Lütfen daha sonra tekrar deneyin.");
  }
  advance(86401);
  v::store_otp(db(), session("yeni@example.com"), "123456");
  EXPECT_EQ(count("SELECT COUNT(*) FROM otp_events"), 1);  // older ones pruned
  // Deleted with the job.
  {
    auto g = db().lock();
    wedding::repository::delete_wedding(g.conn(), job_);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM otp_events"), 0);
}

TEST_F(Otp, PhonesMatchOnTheLastTenDigits) {
  struct Case {
    const char* a;
    const char* b;
    bool match;
  };
  const Case cases[] = {
      {"0532 123 45 67", "+90 532 123 4567", true}, {"5321234567", "905321234567", true},
      {"05321234567", "05321234568", false},        {"1234567", "901234567", false},
      {"abc", "05321234567", false},                {"", "", false},
      {"(532) 123-45-67", "5321234567", true},      {"4567", "05321234567", false},
  };
  for (const auto& c : cases) EXPECT_EQ(v::phones_match(c.a, c.b), c.match) << c.a << " / " << c.b;
}

TEST_F(Otp, OneCodeAtTheRealCost) {
  v::testing::set_bcrypt_cost(12);
  auto s = session();
  v::store_otp(db(), s, "424242");
  EXPECT_EQ(col(s, "otp_hash").rfind("$2b$12$", 0), 0u);
  EXPECT_TRUE(v::confirm_otp(db(), s, "424242"));
}

TEST(SessionStateText, ExactNamesOnly) {
  for (int i = 0; i < 8; ++i) {
    auto s = static_cast<v::SessionState>(i);
    EXPECT_EQ(v::session_state_from_str(v::session_state_str(s)), s);
  }
  EXPECT_EQ(v::session_state_from_str("verified"), v::SessionState::Idle);
  EXPECT_EQ(v::session_state_from_str(""), v::SessionState::Idle);
}

}  // namespace
}  // namespace vellano::testing
