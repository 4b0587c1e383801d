// ctest-labels: engine mail intake
// ctest-timeout: 600
// A customer always has a way forward, through the real engine (the SMTP test server, the
// customer server on 127.0.0.1, real SQLite, the test clock): a late code gets a fresh one,
// a customer may ask for one, the sender is told where a code went, a couple who has their
// link is reminded of it, and every e-mail answer goes in the customer's own thread.
#include "mail/engine_fixture.h"

#include "mail/decision.h"
#include "mail/filter.h"
#include "mail/intake.h"

namespace vellano::testing {
namespace {

namespace decision = mail::decision;
namespace clk = support::clock::testing;

class WayForward : public Engine {
 protected:
  std::vector<json> code_mails() {
    std::vector<json> out;
    for (const auto& m : mails())
      if (subject_of(m) == customer_copy::kCodeMailSubject) out.push_back(m);
    return out;
  }
  static std::string header_of(const json& mail, const std::string& name) {
    for (const auto& h : mail["headers"])
      if (h[0] == name) return h[1];
    return "";
  }
  static bool has_header(const json& mail, const std::string& name) {
    for (const auto& h : mail["headers"])
      if (support::ascii_iequals(h[0].get<std::string>(), name)) return true;
    return false;
  }
  void exec(const std::string& sql) {
    auto g = db->lock();
    g->execute(sql);
  }
  std::string delivery_link(const json& result) {
    auto g = db->lock();
    return delivery::get_delivery(g.conn(), result["delivery_id"].get<std::string>()).link_url.value_or("");
  }
  // The couple proves itself by the code in the chat and gets its link.
  std::string delivered() {
    ok_msg(kCustomer, kFull);
    const auto codes = code_mails();
    EXPECT_EQ(codes.size(), 1u);
    const auto done = ok_msg(kCustomer, code_in(codes.back()));
    EXPECT_EQ(done["state"], "DELIVERED") << done.dump();
    return delivery_link(done);
  }
};

TEST_F(WayForward, ALateCodeIsToldAsExpiredAndAFreshOneGoesToTheAddressOnRecord) {
  clk::set(std::chrono::system_clock::now());
  const auto first = ok_msg(kCustomer, kFull);
  ASSERT_EQ(first["state"], "OTP_PENDING");
  const auto sid = first["session_id"].get<std::string>();
  const std::string old_code = code_in(code_mails().at(0));
  clk::advance(std::chrono::seconds(450));  // seven and a half minutes

  const auto late = ok_msg(kCustomer, old_code);
  EXPECT_EQ(late["state"], "OTP_PENDING");
  const std::string reply = late["reply"];
  EXPECT_EQ(reply.rfind(std::string(decision::kCodeExpiredText) + " " + decision::kFreshCodeSentText, 0), 0u)
      << reply;
  EXPECT_EQ(reply.find(decision::kWrongCodeText), std::string::npos);
  const auto codes = code_mails();
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[1]["to"], json::array({kCustomer}));
  const std::string body = codes[1]["body"];
  EXPECT_NE(body.find("Bu kod e-posta ile musteri@example.com adresinden istendi. Daha önce gönderilen kod artık "
                      "geçerli değildir."),
            std::string::npos)
      << body;
  // The code e-mail went to the sender's own address: it is the whole answer.
  EXPECT_EQ(mails().size(), 2u);
  // A late right code is no failed attempt.
  EXPECT_EQ(session_col(sid, "attempt_count"), "0");

  const std::string fresh = code_in(codes[1]);
  const auto done = ok_msg(kCustomer, fresh);
  EXPECT_EQ(done["state"], "DELIVERED") << done.dump();
  for (const auto& t : stored_texts())
    if (t != old_code && t != fresh) {
      EXPECT_EQ(t.find(fresh), std::string::npos) << t;
    }
}

TEST_F(WayForward, AskingForANewCodeGetsOneAndTheFourthInAnHourIsToldTheLimit) {
  clk::set(std::chrono::system_clock::now());
  const auto first = ok_msg(kCustomer, kFull);
  const auto sid = first["session_id"].get<std::string>();
  ASSERT_EQ(code_mails().size(), 1u);
  // Said as customers say it, with and without the Turkish letters.
  const char* asks[] = {"Yeni kod gönderebilir misiniz?", "kod gelmedi, tekrar gönderir misiniz",
                        "yeni kod gonderebilir misiniz"};
  std::size_t expected = 1;
  for (const char* ask : asks) {
    SCOPED_TRACE(ask);
    const auto r = ok_msg(kCustomer, ask);
    EXPECT_EQ(r["state"], "OTP_PENDING");
    EXPECT_EQ(r["session_id"], sid);
    EXPECT_EQ(r["reply"].get<std::string>().rfind(decision::kFreshCodeSentText, 0), 0u) << r["reply"];
    EXPECT_EQ(code_mails().size(), ++expected);
    clk::advance(std::chrono::seconds(60));
  }
  // Anything else still gets the nudge, and no code.
  const auto nudge = ok_msg(kCustomer, "Tamam, teşekkürler");
  EXPECT_EQ(code_mails().size(), expected);
  EXPECT_EQ(nudge["reply"].get<std::string>().find(decision::kFreshCodeSentText), std::string::npos);

  // The fourth within the hour: told, in Turkish, when the next may be asked for.
  const auto limited = ok_msg(kCustomer, "Kodu tekrar yollar mısınız?");
  EXPECT_EQ(limited["reply"], fmt::format(fmt::runtime(decision::kFreshCodeLimitText), 57));
  EXPECT_EQ(code_mails().size(), expected);
  EXPECT_EQ(limited["state"], "OTP_PENDING");
  // The limit is told by mail: the sender has no other answer.
  EXPECT_EQ(mails().back()["to"], json::array({kCustomer}));
  EXPECT_NE(mails().back()["body"].get<std::string>().find("3 yeni doğrulama kodu gönderildi"), std::string::npos);

  // An hour after the first of them another may go, and the latest code is the one.
  clk::advance(std::chrono::minutes(58));
  const auto again = ok_msg(kCustomer, "sifre ulasmadi, yeniden gonderin lutfen");
  EXPECT_EQ(code_mails().size(), expected + 1);
  const auto done = ok_msg(kCustomer, code_in(code_mails().back()));
  EXPECT_EQ(done["state"], "DELIVERED") << done.dump();
}

TEST_F(WayForward, TheVerificationPageAnswersALateCodeWithAFreshOne) {
  clk::set(std::chrono::system_clock::now());
  const auto first = ok_msg("baska@example.com", kFull);
  const auto sid = first["session_id"].get<std::string>();
  const std::string old_code = code_in(code_mails().at(0));
  clk::advance(std::chrono::seconds(450));

  const auto page = post_form(sid, old_code, "0532+123+45+67");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(decision::kWebCodeExpiredText), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("verifyForm"), std::string::npos);  // the form again, for the new code
  const auto codes = code_mails();
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[1]["to"], json::array({kCustomer}));
  const std::string body = codes[1]["body"];
  EXPECT_NE(body.find("Bu kod, e-posta ile baska@example.com adresiyle başlayan görüşmenin doğrulama sayfasından "
                      "istendi (girilen kodun süresi dolmuştu). Daha önce gönderilen kod artık geçerli değildir."),
            std::string::npos)
      << body;
  EXPECT_EQ(page.body.find(code_in(codes[1])), std::string::npos);

  const auto done = post_form(sid, code_in(codes[1]), "0532+123+45+67");
  EXPECT_NE(done.body.find("/indir/dosya?t="), std::string::npos) << done.body;
  EXPECT_EQ(session_col(sid, "state"), "DELIVERED");
}

TEST_F(WayForward, ASenderAtAnotherAddressIsMailedWhereTheCodeWent) {
  exec("UPDATE weddings SET email_secondary = 'esi@example.com' WHERE id = '" + job_ + "'");
  const auto spouse = ok_msg("esi@example.com", kFull);
  ASSERT_EQ(spouse["state"], "OTP_PENDING");
  auto sent = mails();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["to"], json::array({kCustomer}));
  EXPECT_NE(sent[0]["body"].get<std::string>().find("Bu kod e-posta ile esi@example.com adresinden istendi."),
            std::string::npos);
  // The spouse hears where the code went: the address on record, shown in part.
  EXPECT_EQ(sent[1]["to"], json::array({"esi@example.com"}));
  const std::string told = sent[1]["body"];
  EXPECT_NE(told.find("Güvenlik için mu***@example.com adresine doğrulama kodu gönderildi."), std::string::npos) << told;
  EXPECT_NE(told.find("bu kayıttaki diğer adrese gönderildi"), std::string::npos) << told;
  EXPECT_EQ(told.find(kCustomer), std::string::npos);
  EXPECT_EQ(told.find(code_in(sent[0])), std::string::npos);

  // The bride at the address on record gets the code e-mail alone.
  ok_msg("Musteri@Example.com", kFull);
  sent = mails();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(subject_of(sent[2]), customer_copy::kCodeMailSubject);
}

TEST_F(WayForward, ACoupleWithTheirLinkIsRemindedOfItAndTheStudioSeesTheMessage) {
  exec("UPDATE weddings SET email_secondary = 'esi@example.com' WHERE id = '" + job_ + "'");
  const std::string link = delivered();
  ASSERT_FALSE(link.empty());
  auto pending = [&] {
    auto g = db->lock();
    return mail::filter::count_visible_pending_sessions(g.conn());
  };
  EXPECT_EQ(pending(), 0);
  auto before = mails().size();

  const auto thanks = ok_msg(kCustomer, "Çok teşekkür ederiz, fotoğraflar harika olmuş!");
  EXPECT_EQ(thanks["state"], "STUDIO_REVIEW") << thanks.dump();
  EXPECT_EQ(thanks["wedding_id"], job_);
  const std::string reminder = thanks["reply"];
  EXPECT_NE(reminder.find(link), std::string::npos) << reminder;
  EXPECT_EQ(reminder.find("bulamadım"), std::string::npos);
  ASSERT_EQ(mails().size(), before + 1);
  EXPECT_EQ(mails().back()["to"], json::array({kCustomer}));
  EXPECT_NE(mails().back()["body"].get<std::string>().find(link), std::string::npos);
  EXPECT_EQ(pending(), 1);  // the studio sees the message
  EXPECT_EQ(session_col(thanks["session_id"], "wedding_id"), job_);

  // A question from the same address waits in the same conversation: the studio answers
  // it, the reminder is not sent again.
  const auto question = ok_msg(kCustomer, "albüm baskısı da yapıyor musunuz?");
  EXPECT_EQ(question["session_id"], thanks["session_id"]);
  EXPECT_EQ(question["state"], "STUDIO_REVIEW");
  EXPECT_EQ(question["reply"], "");
  EXPECT_EQ(mails().size(), before + 1);

  // The spouse's address and the couple's number are on record too; a stranger is not.
  const struct {
    const char* channel;
    const char* sender;
    bool reminded;
  } rows[] = {
      {"email", "esi@example.com", true},
      {"whatsapp", "0532 123 45 67", true},
      {"email", "yabanci@example.com", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.sender);
    ::testing::internal::CaptureStderr();  // no relay here: its send failure is logged
    const auto a = ok_msg(r.sender, "Çok teşekkürler, ellerinize sağlık", r.channel);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(a["reply"].get<std::string>().find(link) != std::string::npos, r.reminded) << a.dump();
    EXPECT_EQ(a["state"], r.reminded ? "STUDIO_REVIEW" : "WEDDING_SEARCH");
  }

  // A new request of the couple, with the details, is no reminder: it is proved again.
  before = code_mails().size();
  const auto again = ok_msg(kCustomer, kFull);
  EXPECT_EQ(again["state"], "OTP_PENDING") << again.dump();
  EXPECT_EQ(code_mails().size(), before + 1);
}

TEST_F(WayForward, EveryEmailAnswerGoesInTheCustomersThread) {
  const settings::AppSettings settings = [&] {
    auto g = db->lock();
    return settings::load_settings(g.conn());
  }();
  auto take = [&](const std::vector<std::string>& headers, const std::string& body) {
    std::string raw;
    for (const auto& h : headers) raw += h + "\r\n";
    raw += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    raw += body + "\r\n";
    EXPECT_EQ(mail::intake::take_in(mail::services_of(state()), settings, raw), mail::intake::Outcome::Handled);
  };
  auto to = [&](const std::string& who) {
    std::vector<json> out;
    for (const auto& m : mails())
      if (m["to"] == json::array({who})) out.push_back(m);
    return out;
  };

  // A sender not on record: the code goes to the record, the answer to the sender in the
  // sender's thread.
  take({"From: Baska Biri <baska@example.com>", "Message-ID: <ilk@baska.example>",
        "References: <onceki@baska.example>", "Subject: Düğün fotoğrafları"},
       kFull);
  auto answers = to("baska@example.com");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(header_of(answers[0], "In-Reply-To"), "<ilk@baska.example>");
  EXPECT_EQ(header_of(answers[0], "References"), "<onceki@baska.example> <ilk@baska.example>");
  ASSERT_EQ(code_mails().size(), 1u);
  EXPECT_FALSE(has_header(code_mails()[0], "In-Reply-To"));  // the code e-mail answers nobody's mail

  // The couple: the delivery e-mail answers their code mail in their thread.
  take({"From: kCustomer <" + std::string(kCustomer) + ">", "Message-ID: <c1@musteri.example>",
        "Subject: Düğün fotoğrafları"},
       kFull);
  const std::string code = code_in(code_mails().back());
  take({"From: " + std::string(kCustomer), "Message-ID: <c2@musteri.example>", "In-Reply-To: <c1@musteri.example>",
        "References: <c1@musteri.example>", "Subject: Re: Düğün fotoğrafları"},
       code);
  answers = to(kCustomer);
  ASSERT_FALSE(answers.empty());
  const json& link_mail = answers.back();
  EXPECT_NE(subject_of(link_mail).find("Hazır"), std::string::npos) << subject_of(link_mail);
  EXPECT_EQ(header_of(link_mail, "In-Reply-To"), "<c2@musteri.example>");
  EXPECT_EQ(header_of(link_mail, "References"), "<c1@musteri.example> <c2@musteri.example>");

  // A header folded into the mail's own ids never becomes a header of the answer.
  take({"From: kotu@example.com", "Message-ID: <x@kotu.example>\r\n Bcc: gizli@example.com",
        "References: <y@kotu.example>\r\n\tBcc: <gizli@example.com>", "Subject: Düğün fotoğrafları"},
       "Merhaba, düğün fotoğraflarımızı ne zaman alabiliriz?");
  answers = to("kotu@example.com");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(has_header(answers[0], "Bcc"));
  EXPECT_EQ(header_of(answers[0], "In-Reply-To"), "<x@kotu.example>");
  EXPECT_EQ(header_of(answers[0], "References"), "<y@kotu.example> <gizli@example.com> <x@kotu.example>");
  for (const auto& m : mails()) EXPECT_NE(m["to"], json::array({"gizli@example.com"}));
}

TEST(WayForwardWords, WhatAsksForANewCode) {
  const struct {
    const char* text;
    bool asks;
  } rows[] = {
      {"Yeni kod gönderebilir misiniz?", true},
      {"kod gelmedi, tekrar gönderir misiniz", true},
      {"yeni kod gonderebilir misiniz", true},
      {"KOD GELMEDİ", true},
      {"Kodun süresi dolmuş galiba", true},
      {"şifre ulaşmadı", true},
      {"Kodu tekrar yollar mısınız?", true},
      {"Tamam, teşekkürler", false},
      {"Kod geldi, teşekkür ederim", false},
      {"Yeni adresimiz ayse@example.com", false},
      {"Fotoğrafları tekrar indirebilir miyiz?", false},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(decision::asks_for_new_code(r.text), r.asks) << r.text;
}

}  // namespace
}  // namespace vellano::testing
