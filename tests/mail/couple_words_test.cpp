// ctest-labels: engine
// Couples writing as they write, through the real engine: the front end's command, the SMTP
// test server, the customer server on 127.0.0.1 as the public address, real SQLite. A
// busy venue hosts other couples on the same day and the next; the couple's own words
// reach the code mail, look-alikes get a question and never a link, and a question is not
// sent twice word for word.
#include <gtest/gtest.h>

#include <span>

#include "customer_copy/customer_copy.h"
#include "mail/engine_fixture.h"
#include "mail/filter.h"
#include "wedding/gate.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace vellano::testing {
namespace {

using nlohmann::json;

constexpr const char* kAyse = "ayse.kaya@example.com";

class CoupleWords : public MailServers {
 protected:
  std::string add_job(const std::string& date, const std::string& venue, const std::string& bride,
                      const std::string& groom, const std::string& email) {
    wedding::CreateWeddingInput in;
    in.date = date;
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
    auto r = call("process_inbound_message", json{{"channel", "email"}, {"senderId", sender}, {"content", text}});
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
  }

  // The code mails received, by recipient.
  std::vector<std::string> code_mail_recipients() {
    std::vector<std::string> out;
    for (const auto& m : smtp_->received()) {
      for (const auto& h : m["headers"])
        if (h[0] == "Subject" && h[1].get<std::string>() == customer_copy::kCodeMailSubject)
          for (const auto& to : m["to"]) out.push_back(to);
    }
    return out;
  }

  // Each stranger's message is answered with a question, takes no job and mails no code.
  void expect_only_questions(std::span<const std::pair<const char*, const char*>> strangers) {
    for (const auto& [sender, text] : strangers) {
      const auto r = say(sender, text);
      EXPECT_EQ(r["state"], "WEDDING_SEARCH") << text << " " << r.dump();
      EXPECT_TRUE(r["wedding_id"].is_null()) << text;
      EXPECT_FALSE(r["reply"].get<std::string>().empty()) << text;
    }
    EXPECT_TRUE(code_mail_recipients().empty());
  }

  // The couple's own message takes their job, and the code goes to them alone.
  void expect_code_to_couple(const std::string& sender, const std::string& text, const std::string& job) {
    const auto r = say(sender, text);
    EXPECT_EQ(r["wedding_id"], job) << r.dump();
    EXPECT_EQ(r["state"], "OTP_PENDING");
    EXPECT_EQ(code_mail_recipients(), std::vector<std::string>{sender});
  }

  std::int64_t outbound_count(const std::string& session_id) {
    auto g = db->lock();
    return g->query_row("SELECT COUNT(*) FROM messages WHERE session_id = ?1 AND direction = 'outbound'",
                        [](db::Statement& s) { return s.int64(0); }, session_id);
  }

};

// Ayşe's three messages, with another couple at Çırağan the next day and weddings there
// on the weekends around: her words reach the code mail to her address on record, and
// she is never told that other weddings share her date.
TEST_F(CoupleWords, AysesThreeMessagesReachTheCodeMail) {
  const std::string ayse = add_job("2025-06-14", "Çırağan Sarayı", "Ayşe", "Mehmet", kAyse);
  add_job("2025-06-15", "Çırağan Sarayı", "Zeynep", "Emre", "zeynep@example.com");
  add_job("2025-06-21", "Çırağan Sarayı", "Elif", "Burak", "elif@example.com");
  add_job("2025-06-07", "Çırağan Sarayı", "Merve", "Can", "merve@example.com");
  add_job("2026-06-13", "Çırağan Sarayı", "Selin", "Onur", "selin@example.com");
  add_job("2025-06-14", "Feriye Lokantası", "Gizem", "Kerem", "gizem@example.com");

  const std::vector<std::string> messages = {
      "Merhaba, 14 Haziran'daki Çırağan düğünümüzün fotoğraflarını nasıl alabiliriz? Ayşe & Mehmet",
      "14 Haziran 2025, Çırağan Sarayı, Ayşe Kaya ve Mehmet Kaya",
      "Merhaba, baştan yazıyorum: 14 Haziran Çırağan Sarayı düğünü, gelin Ayşe, damat Mehmet. Fotoğraflarımızı "
      "nasıl alabiliriz?",
  };
  std::vector<std::string> replies;
  for (const auto& m : messages) {
    const auto r = say(kAyse, m);
    EXPECT_EQ(r["wedding_id"], ayse) << r.dump();
    replies.push_back(r["reply"].get<std::string>());
  }
  for (const auto& r : replies) EXPECT_EQ(r.find("Aynı tarihte"), std::string::npos) << r;
  // One code mail, to her address on record; the later messages find her waiting for it.
  EXPECT_EQ(code_mail_recipients(), std::vector<std::string>{kAyse});
}

// Two couples at one venue on one day: the groom's name tells them apart; the bride's
// name, which both share, does not, and that gets a question, never a code or a link.
TEST_F(CoupleWords, ASameVenuePairOfOneDayIsToldApartByTheGroomsName) {
  const std::string mehmet = add_job("2025-06-14", "Çırağan Sarayı", "Ayşe", "Mehmet", kAyse);
  const std::string emre = add_job("2025-06-14", "Çırağan Sarayı", "Ayşe", "Emre", "ayse.demir@example.com");

  const auto by_groom = say("ayse.demir@example.com", "14 Haziran Çırağan, Ayşe ile Emre'nin düğünü");
  EXPECT_EQ(by_groom["wedding_id"], emre) << by_groom.dump();
  EXPECT_EQ(by_groom["state"], "OTP_PENDING");
  EXPECT_EQ(code_mail_recipients(), std::vector<std::string>{"ayse.demir@example.com"});

  const auto alike = say(kAyse, "14 Haziran Çırağan düğünümüz, Ayşe");
  EXPECT_EQ(alike["state"], "WEDDING_SEARCH") << alike.dump();
  EXPECT_TRUE(alike["wedding_id"].is_null());
  EXPECT_TRUE(alike["delivery_id"].is_null());
  EXPECT_EQ(alike["reply"], customer_copy::customer_copy("wedding").lookalike_question({true, true, true, true}));
  EXPECT_EQ(code_mail_recipients().size(), 1u);  // no code, no link went out for it
  (void)mehmet;
}

// A stranger who gives a day and a month and writes "düğün tarihi" does not get a code
// mailed to the couple married that day at "Tarihi Gümrük Binası": the word is the
// date's, not the venue's. The couple, writing the venue's own word beside their names,
// still reach their code mail.
TEST_F(CoupleWords, AnEverydayWordOfAVenuesNameMailsNoCode) {
  const std::string elif = add_job("2025-06-14", "Tarihi Gümrük Binası", "Elif", "Can", "elif.can@example.com");
  add_job("2025-06-15", "Ali Bey Köşkü", "Zeynep", "Emre", "zeynep@example.com");
  add_job("2025-06-21", "Güzel Sanatlar Kulübü", "Selin", "Onur", "selin@example.com");

  const std::pair<const char*, const char*> strangers[] = {
      {"yabanci1@example.com", "Merhaba, düğün tarihi 14 Haziran, fotoğrafları nasıl alabilirim?"},
      {"yabanci2@example.com", "sizi Ali Bey önerdi, 15 haziranda evlendik, fotograflar ne zaman?"},
      {"yabanci3@example.com", "Güzel fotoğraflar için teşekkürler, 21/06 düğünümüzün linki?"},
      {"yabanci4@example.com", "paketim gumrukte kaldi, 14 haziran dugunumuzun fotolari gecikir mi"},
  };
  expect_only_questions(strangers);

  expect_code_to_couple("elif.can@example.com", "Merhaba, 14 Haziran Gümrük'teki düğünümüz, Elif & Can", elif);
}

// A stranger who names the one who recommended the studio («Ali Bey», «Ayşe Hanım») and
// a day does not get a code mailed to the couple of that day called Ayşe and Ali: a name
// with a title is someone else. The couple, writing their own names, still reach theirs.
TEST_F(CoupleWords, ANameWithATitleIsSomeoneElseAndMailsNoCode) {
  const std::string own = add_job("2025-06-28", "Feriye Lokantası", "Ayşe", "Ali", "ayse.ali@example.com");
  add_job("2025-06-28", "Çırağan Sarayı", "Zeynep", "Mehmet", "zeynep@example.com");

  const std::pair<const char*, const char*> strangers[] = {
      {"yabanci1@example.com", "Sizi Ali Bey ve Ayşe Hanım önerdi, 28 Haziran'da evlendik. Fotoğraflar?"},
      {"yabanci2@example.com", "ayse hanimin tavsiyesiyle yaziyorum, ali beyin de selami var, 28/06 dugunumuz"},
  };
  expect_only_questions(strangers);

  expect_code_to_couple("ayse.ali@example.com", "Merhaba, 28 Haziran düğünümüzün fotoğrafları, Ayşe & Ali", own);
}

// A question the conversation was already sent is not sent again: the second time the
// customer is told the studio will look, the conversation waits for the studio (and counts
// as waiting on the dashboard), and a third time nothing more is sent.
TEST_F(CoupleWords, TheSameQuestionIsNotSentTwice) {
  add_job("2025-06-14", "Çırağan Sarayı", "Ayşe", "Mehmet", kAyse);
  add_job("2026-06-14", "Çırağan Sarayı", "Zeynep", "Emre", "zeynep@example.com");
  const auto copy = customer_copy::customer_copy("wedding");
  const std::string text = "Merhaba, 14 Haziran Çırağan düğünümüzün fotoğrafları için yazıyorum";
  // Two couples' day and venue, and no name: the question tells nothing of them.
  const std::string question =
      copy.targeted_clarification_message(wedding::gate::text_gaps_without_names(text), false, false);
  EXPECT_EQ(question.find("birden fazla"), std::string::npos);

  const auto first = say("biri@example.com", text);
  EXPECT_EQ(first["reply"], question) << first.dump();
  EXPECT_EQ(first["state"], "WEDDING_SEARCH");
  const auto sid = first["session_id"].get<std::string>();

  const auto second = say("biri@example.com", "Çırağan, 14 Haziran");
  EXPECT_EQ(second["reply"], copy.studio_review_message()) << second.dump();
  EXPECT_EQ(second["state"], "STUDIO_REVIEW");
  EXPECT_TRUE(second["wedding_id"].is_null());
  {
    auto g = db->lock();
    EXPECT_EQ(mail::filter::count_visible_pending_sessions(g.conn()), 1);
  }

  const auto third = say("biri@example.com", "Merhaba, 14 Haziran Çırağan?");
  EXPECT_EQ(third["reply"], "") << third.dump();
  EXPECT_EQ(third["state"], "STUDIO_REVIEW");
  EXPECT_EQ(outbound_count(sid), 2);

  // New words that tell the jobs apart are answered as ever.
  const auto named = say("biri@example.com", "Zeynep ve Emre");
  EXPECT_EQ(named["state"], "OTP_PENDING") << named.dump();
  EXPECT_EQ(code_mail_recipients(), std::vector<std::string>{"zeynep@example.com"});
}

}  // namespace
}  // namespace vellano::testing
