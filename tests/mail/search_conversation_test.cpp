// ctest-labels: engine
// The search for a customer's job through the real engine and SQLite: very long mails
// (the stored messages stay whole, the text the search parses is cut per message, and
// nothing is parsed while the database mutex is held: test builds abort when it is, so
// every conversation here also proves that), and names that pick between jobs of one date.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "app/bridge_fixture.h"
#include "customer_copy/customer_copy.h"
#include "mail/handler.h"
#include "verification/sessions.h"
#include "wedding/records.h"
#include "wedding/repository.h"
#include "wedding/search.h"

namespace vellano::testing {
namespace {

namespace search = wedding::search;
using nlohmann::json;

// About 256 KB of distinct words after the details, the shape that once held the mutex
// for minutes.
std::string distinct_words_mail(int first, const std::string& head = "15 Haziran 2025 Grand Otel Ayşe Mehmet") {
  std::string mail = head + "\n";
  for (int n = first; mail.size() < 256 * 1024; ++n) mail += fmt::format("{} ", n);
  return mail;
}

class LongMail : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    job_ = add_job("Grand Otel", "Ayşe", "Mehmet", "musteri@example.com");
  }

  std::string add_job(const std::string& venue, const std::string& bride, const std::string& groom,
                      const std::string& email) {
    wedding::CreateWeddingInput in;
    in.date = "2025-06-15";
    in.venue = venue;
    in.bride_name = bride;
    in.groom_name = groom;
    in.email_primary = email;
    in.phone_primary = "+905321234567";
    in.folder_path = make_temp_dir("job").string();
    auto g = db->lock();
    return wedding::repository::create_wedding(g.conn(), in).id;
  }

  nlohmann::ordered_json say(const std::string& sender, const std::string& text) {
    auto r = call("process_inbound_message", json{{"channel", "sms"}, {"senderId", sender}, {"content", text}});
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
  }

  std::string job_;
};

TEST_F(LongMail, ThreeLongMailsAreStoredWholeAndSearchedOnlyAsFarAsTheCap) {
  const std::string sender = "biri";
  std::vector<std::string> sent;
  search::testing::reset_longest_parsed();
  // Mails that find no job, so that each one is searched with the ones before it.
  for (int i = 0; i < 3; ++i) {
    sent.push_back(distinct_words_mail(100000 + i * 50000, "Merhaba, dosyalarımızı ne zaman alabiliriz?"));
    auto r = call("process_inbound_message", json{{"channel", "sms"}, {"senderId", sender}, {"content", sent.back()}});
    ASSERT_TRUE(r.ok) << r.error;
  }

  // No text the engine parsed was longer than the three mails' searched parts.
  EXPECT_GT(search::testing::longest_parsed(), 2 * search::kSearchedBytesPerMessage);
  EXPECT_LE(search::testing::longest_parsed(), 3 * search::kSearchedBytesPerMessage + 2);

  auto g = db->lock();
  std::string sid;
  {
    auto st = g->prepare("SELECT id FROM message_sessions WHERE sender_id = ?1");
    st.bind(1, sender);
    ASSERT_TRUE(st.step());
    sid = st.text(0);
  }
  // The stored messages are the mails as they came.
  auto st = g->prepare("SELECT content FROM messages WHERE session_id = ?1 AND direction = 'inbound' ORDER BY rowid");
  st.bind(1, sid);
  std::vector<std::string> stored;
  while (st.step()) stored.push_back(st.text(0));
  EXPECT_EQ(stored, sent);

  // What the search parses: each mail cut to the cap, joined by one space.
  const std::string text = mail::handler::build_search_text(g.conn(), sid, distinct_words_mail(300000));
  const auto pieces = search::searched_part(sent[0]).size() + search::searched_part(sent[1]).size() +
                      search::searched_part(sent[2]).size() +
                      search::searched_part(distinct_words_mail(300000)).size();
  EXPECT_EQ(text.size(), pieces + 3);
  EXPECT_LE(text.size(), 4 * search::kSearchedBytesPerMessage + 3);
  EXPECT_EQ(text.rfind("Merhaba, dosyalarımızı ne zaman alabiliriz?\n100000 100001 ", 0), 0u);
}

TEST_F(LongMail, ALongMailStillFindsItsJob) {
  std::vector<wedding::Wedding> jobs;
  {
    auto g = db->lock();
    jobs = wedding::repository::list_weddings(g.conn(), std::nullopt);
  }
  const std::string mail = distinct_words_mail(100000);
  const auto hits = search::search_jobs_from_message(jobs, search::searched_part(mail));
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits.front().wedding.id, job_);
  // The whole mail parses too (linear in its length), with the same date.
  EXPECT_EQ(search::parse_customer_message(mail).date, std::optional<std::string>("2025-06-15"));
}

// Two jobs on one date: the names in the conversation pick the couple's, whether they come
// with the date or after the question.
TEST_F(LongMail, NamesPickBetweenTwoJobsOfOneDateInTheConversation) {
  const std::string other = add_job("Kır Bahçesi", "Zeynep", "Emre", "zeynep@example.com");
  const auto copy = customer_copy::customer_copy("wedding");
  const std::string same_date = copy.targeted_clarification_message({}, false, true);

  auto at_once = say("biri", "15 Haziran 2025 Ayşe & Mehmet");
  EXPECT_EQ(at_once["wedding_id"], job_) << at_once.dump();
  EXPECT_NE(at_once["reply"], same_date);

  // Until the couple is named, the question says nothing of the two jobs of that date.
  auto first = say("baska", "15 Haziran 2025 düğünümüz için yazıyorum");
  EXPECT_EQ(first["reply"], copy.targeted_clarification_message({false, false, true}, false, false)) << first.dump();
  auto then = say("baska", "Zeynep & Emre");
  EXPECT_EQ(then["wedding_id"], other) << then.dump();
}

using LongMailDeathTest = LongMail;

TEST_F(LongMailDeathTest, ParsingUnderTheDatabaseMutexAbortsInTestBuilds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto g = db->lock();
        (void)search::parse_customer_message("15 Haziran 2025 Grand Otel");
      },
      "mutex");
}

}  // namespace
}  // namespace vellano::testing
