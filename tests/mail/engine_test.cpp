// ctest-labels: engine
// ctest-timeout: 900
// Conversations through the real engine: the front end's command, the SMTP test server,
// the customer server on 127.0.0.1 (as the public address, through the tunnel status),
// real SQLite, bcrypt at its lowest cost. The code is read only from the code e-mail.
#include "mail/engine_fixture.h"

#include "platform/mounts.h"

namespace vellano::testing {
namespace {

TEST_F(Engine, AnEmailCustomerGetsOnlyTheCodeMailThenOneDeliveryForTheRightCode) {
  ::testing::internal::CaptureStderr();
  auto first = ok_msg(kCustomer, kFull);
  ASSERT_EQ(first["state"], "OTP_PENDING") << first.dump();
  EXPECT_EQ(first["wedding_id"], job_);
  EXPECT_TRUE(first["delivery_id"].is_null());
  EXPECT_TRUE(first["dev_otp"].is_null());
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "reply", "state", "wedding_id", "delivery_id", "dev_otp"}));

  auto sent = mails();
  ASSERT_EQ(sent.size(), 1u);  // the code mail only; the chat reply is stored
  EXPECT_EQ(sent[0]["to"], json::array({kCustomer}));
  const std::string code = code_in(sent[0]);
  ASSERT_EQ(code.size(), 6u);
  EXPECT_FALSE(verify_token_in(sent[0]).empty());

  auto second = ok_msg("Musteri@Example.com ", code);
  EXPECT_EQ(second["state"], "DELIVERED") << second.dump();
  EXPECT_EQ(second["session_id"], first["session_id"]);
  ASSERT_TRUE(second["delivery_id"].is_string());
  const std::string out = ::testing::internal::GetCapturedStderr();

  sent = mails();
  ASSERT_EQ(sent.size(), 2u);  // the delivery mail to the sender; no second mail of the reply
  EXPECT_EQ(sent[1]["to"], json::array({"Musteri@Example.com"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries"), 1);
  const auto sid = first["session_id"].get<std::string>();
  EXPECT_EQ(session_col(sid, "state"), "DELIVERED");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries WHERE session_id = '" + sid + "' AND status = 'sent'"), 1);
  // The reply carries the link of the delivery that was made.
  const std::string link = [&] {
    auto g = db->lock();
    return delivery::get_delivery(g.conn(), second["delivery_id"].get<std::string>()).link_url.value_or("");
  }();
  EXPECT_NE(second["reply"].get<std::string>().find(link), std::string::npos);

  // The code appears nowhere but in the code mail (the customer's own message aside).
  for (const auto& t : stored_texts())
    if (t != code) {
      EXPECT_EQ(t.find(code), std::string::npos) << t;
    }
  EXPECT_EQ(first.dump().find(code), std::string::npos);
  EXPECT_EQ(second.dump().find(code), std::string::npos);
  EXPECT_EQ(out.find(code), std::string::npos) << out;
}

TEST_F(Engine, AnotherSenderIsToldWhereTheCodeWentAndTheCodeGoesToTheAddressOnRecord) {
  auto r = ok_msg("baska@example.com", kFull);
  EXPECT_EQ(r["state"], "OTP_PENDING");
  auto sent = mails();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["to"], json::array({kCustomer}));
  EXPECT_EQ(subject_of(sent[0]), customer_copy::kCodeMailSubject);
  // The code mail says who asked and that nobody gets the files without the code.
  const std::string body = sent[0]["body"];
  EXPECT_NE(body.find("Bu kod e-posta ile baska@example.com adresinden istendi."), std::string::npos) << body;
  EXPECT_NE(body.find("Bu kod olmadan dosyalarınızı kimse alamaz"), std::string::npos) << body;
  // The sender is told, without the code or the address, where the code went.
  EXPECT_EQ(sent[1]["to"], json::array({"baska@example.com"}));
  EXPECT_EQ(sent[1]["body"].get<std::string>().find(code_in(sent[0])), std::string::npos);
  EXPECT_NE(sent[1]["body"].get<std::string>().find("kayıtta bulunan e-posta adresine gönderildi"), std::string::npos);
  // The studio sees the attempt.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity_log WHERE event_type = 'verification_code_requested' AND message "
                   "LIKE '%e-posta: baska@example.com%'"),
            1);
  const auto texts = stored_texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), r["reply"].get<std::string>()), 1);
  EXPECT_EQ(r["reply"].get<std::string>().find(kCustomer), std::string::npos);
  // Nothing the claimant said was written onto the job.
  auto g = db->lock();
  auto job = wedding::repository::get_wedding(g.conn(), job_);
  EXPECT_EQ(job.email_primary, kCustomer);
  EXPECT_FALSE(job.email_secondary.has_value());
}

TEST_F(Engine, AFailingDeliveryMailSendsTheReplyWithTheLinkInstead) {
  start_smtp({kCustomer});
  auto first = ok_msg(kCustomer, kFull);
  ASSERT_EQ(first["state"], "OTP_PENDING");
  EXPECT_NE(first["reply"].get<std::string>().find("E-posta şu an gönderilemedi"), std::string::npos);
  const auto sid = first["session_id"].get<std::string>();
  ver::store_otp(*db, sid, "246810");
  const auto before = smtp_->connections().size();
  ::testing::internal::CaptureStderr();
  auto second = ok_msg(kCustomer, "246810");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(second["state"], "DELIVERED");
  EXPECT_NE(err.find("Delivery email failed: "), std::string::npos) << err;
  EXPECT_NE(err.find("Müşteri cevap e-postası gönderilemedi (musteri@example.com): "), std::string::npos) << err;
  // Two attempts: the delivery mail, then the reply that carries the link.
  EXPECT_EQ(smtp_->connections().size() - before, 2u);
  EXPECT_EQ(err.find("246810"), std::string::npos);
}

TEST_F(Engine, ThreeWrongCodesThenTheFourthIsBlockedAlsoInANewConversation) {
  auto first = ok_msg(kCustomer, kFull);
  const std::string code = code_in(mails().at(0));
  ASSERT_EQ(code.size(), 6u);
  const std::string wrong = code == "111111" ? "222222" : "111111";
  for (int i = 0; i < 3; ++i) {
    auto r = ok_msg(kCustomer, wrong);
    EXPECT_EQ(r["reply"], mail::decision::kWrongCodeText);
    EXPECT_EQ(r["state"], "OTP_PENDING");
    EXPECT_TRUE(r["wedding_id"].is_null());
  }
  auto fourth = ok_msg(kCustomer, code);
  EXPECT_EQ(fourth["reply"], mail::decision::kWrongCodeText);
  EXPECT_EQ(fourth["state"], "OTP_PENDING");
  const auto sid = first["session_id"].get<std::string>();
  EXPECT_EQ(session_col(sid, "state"), "BLOCKED");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries"), 0);

  // A new conversation of the same sender while the block holds: no code is stored or
  // mailed, the sender is told once how long to wait, later mails get no answer.
  const auto codes_before = scalar("SELECT COUNT(*) FROM otp_events WHERE kind = 'code'");
  const auto mails_before = mails().size();
  auto again = ok_msg(kCustomer, kFull);
  EXPECT_NE(again["session_id"], first["session_id"]);
  EXPECT_EQ(again["state"], "WEDDING_CONFIRMED");
  EXPECT_EQ(again["reply"], fmt::format(fmt::runtime(mail::decision::kBlockWaitText), 15));
  auto later = ok_msg(kCustomer, kFull);
  EXPECT_EQ(later["reply"], "");
  auto sent = mails();
  ASSERT_EQ(sent.size(), mails_before + 1);  // the one wait message
  EXPECT_NE(sent.back()["body"].get<std::string>().find("15 dakika bekleyin"), std::string::npos);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM otp_events WHERE kind = 'code'"), codes_before);
  EXPECT_EQ(session_col(again["session_id"].get<std::string>(), "otp_hash"), "");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries"), 0);
}

TEST_F(Engine, ACodeOverTheCapIsAnsweredWithTheLimitTextAndNoMail) {
  {
    auto g = db->lock();
    for (int i = 0; i < ver::kCodesPerSenderPerHour; ++i)
      g->execute("INSERT INTO otp_events (wedding_id, channel, sender_key, kind, created_at) VALUES (?1, 'email', ?2, "
                 "'code', ?3)",
                 job_, kCustomer, db::now_iso());
  }
  auto r = ok_msg(kCustomer, kFull);
  EXPECT_EQ(r["reply"], ver::kOtpLimitText);
  EXPECT_EQ(r["state"], "WEDDING_CONFIRMED");
  EXPECT_EQ(r["wedding_id"], job_);
  // No code mail: the one mail is the answer itself.
  auto sent = mails();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0]["body"].get<std::string>().find(ver::kOtpLimitText), std::string::npos);
  EXPECT_EQ(session_col(r["session_id"].get<std::string>(), "state"), "WEDDING_CONFIRMED");
  EXPECT_EQ(session_col(r["session_id"].get<std::string>(), "otp_hash"), "");
}

TEST_F(Engine, AnUnreadableSecretStoreFailsEverySendOfTheStepButTheStepGoesOn) {
  secrets->fail_reads(true);
  ::testing::internal::CaptureStderr();
  auto r = msg("email", kCustomer, kFull);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["state"], "OTP_PENDING");
  EXPECT_NE(r.value["reply"].get<std::string>().find("E-posta şu an gönderilemedi"), std::string::npos);
  EXPECT_NE(err.find("OTP e-posta gönderilemedi: anahtar deposu kilitli"), std::string::npos) << err;
  EXPECT_EQ(smtp_->connections().size(), 0u);
}

TEST_F(Engine, NoJobsAndAnOtherChannelStoreEveryReplyAndSendNothing) {
  {
    auto g = db->lock();
    wedding::repository::delete_wedding(g.conn(), job_);
  }
  auto r = ok_msg("biri", "merhaba", "sms");
  EXPECT_EQ(r["state"], "WEDDING_SEARCH");
  EXPECT_EQ(r["reply"], customer_copy::customer_copy("wedding").no_records_message());
  auto r2 = ok_msg("biri", "tekrar", "sms");
  EXPECT_EQ(r2["session_id"], r["session_id"]);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE direction = 'outbound'"), 2);
  EXPECT_EQ(smtp_->connections().size(), 0u);
}

TEST_F(Engine, TheSearchTextKeepsTheFirstTenDistinctTextsAndTheCurrentOne) {
  std::string sid;
  {
    auto g = db->lock();
    sid = ver::get_or_create_session(g.conn(), "email", "a@b.c");
    for (int i = 1; i <= 11; ++i) ver::add_message(g.conn(), sid, "inbound", i == 3 ? "m1" : fmt::format("m{}", i));
    ver::add_message(g.conn(), sid, "outbound", "cevap");
    EXPECT_EQ(handler::build_search_text(g.conn(), sid, "m12"), "m1 m2 m4 m5 m6 m7 m8 m9 m10 m12");
    EXPECT_EQ(handler::build_search_text(g.conn(), sid, "m2"), "m1 m2 m4 m5 m6 m7 m8 m9 m10");
    EXPECT_EQ(handler::build_search_text(g.conn(), "yok", ""), "");
  }
}

TEST_F(Engine, AWhatsAppNumberOnRecordIsNeverSentACodeAndTheGateDecidesAtOnce) {
  ::testing::internal::CaptureStderr();
  auto r = ok_msg(kPhone, kFull, "whatsapp");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r["state"], "DELIVERED") << r.dump();
  EXPECT_TRUE(r["delivery_id"].is_string());
  EXPECT_EQ(smtp_->connections().size(), 0u);  // no code mail, no delivery mail on WhatsApp
  // The relay is not set up in this build: the reply stays stored and the failure is logged.
  EXPECT_NE(err.find("WhatsApp cevabı gönderilemedi (0532 123 45 67): Relay sunucu adresi yapılandırılmamış"),
            std::string::npos)
      << err;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE direction = 'outbound'"), 1);
}

TEST_F(Engine, AProvedWhatsAppSenderFillsAPlaceholderPhoneOnlyAfterTheCode) {
  {
    auto g = db->lock();
    wedding::repository::delete_wedding(g.conn(), job_);
  }
  job_ = make_job("Ayse_Mehmet_2", kCustomer, "+900000000000");
  auto first = ok_msg("0555 999 88 77", kFull, "whatsapp");
  ASSERT_EQ(first["state"], "OTP_PENDING") << first.dump();
  auto sent = mails();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["to"], json::array({kCustomer}));
  {
    auto g = db->lock();
    EXPECT_EQ(wedding::repository::get_wedding(g.conn(), job_).phone_primary, "+900000000000");
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'contact.update'"), 0);
  auto second = ok_msg("0555 999 88 77", code_in(sent[0]), "whatsapp");
  EXPECT_EQ(second["state"], "DELIVERED") << second.dump();
  // The change is in the audit log, old value and new.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'contact.update' AND details = 'Müşteri iletişim "
                   "bilgisi değişti (Telefon): +900000000000 → +905559998877' AND actor = 'customer'"),
            1);
  auto g = db->lock();
  EXPECT_EQ(wedding::repository::get_wedding(g.conn(), job_).phone_primary, "+905559998877");
}

TEST_F(Engine, AJobWithoutAnAddressOnRecordKeepsTheClaimButProvesNothing) {
  {
    auto g = db->lock();
    wedding::repository::delete_wedding(g.conn(), job_);
  }
  job_ = make_job("Ayse_Mehmet_3", "musteri-bekleniyor@vellano.invalid");
  auto r = ok_msg("talip@example.com", kFull);
  EXPECT_EQ(r["state"], "IDLE");
  EXPECT_TRUE(r["wedding_id"].is_null());
  EXPECT_EQ(r["reply"], customer_copy::customer_copy("wedding").details_to_confirm_message("Işık Stüdyo"));
  const auto sid = r["session_id"].get<std::string>();
  EXPECT_EQ(session_col(sid, "wedding_id"), job_);
  EXPECT_EQ(session_col(sid, "state"), "IDLE");
  {
    auto g = db->lock();
    EXPECT_EQ(wedding::repository::get_wedding(g.conn(), job_).email_primary, "musteri-bekleniyor@vellano.invalid");
    EXPECT_EQ(scalar_locked(g.conn(), "SELECT COUNT(*) FROM otp_events"), 0);
  }
  // The sender got that answer and nothing else: no code, no link.
  ASSERT_EQ(mails().size(), 1u);
  EXPECT_EQ(mails()[0]["to"], json::array({"talip@example.com"}));
  EXPECT_EQ(mails()[0]["body"].get<std::string>().find("/dogrula"), std::string::npos);
  EXPECT_EQ(mails()[0]["body"].get<std::string>().find("/indir"), std::string::npos);
  EXPECT_EQ(mails()[0]["body"].get<std::string>().find("iletişime geçerek"), std::string::npos);
  // The studio sees the conversation with the job and the sender, marked unproved.
  auto list = ok("list_sessions");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["sender_id"], "talip@example.com");
  EXPECT_EQ(list[0]["wedding_id"], job_);
  EXPECT_EQ(list[0]["wedding_label"], "Ayşe & Mehmet");
  EXPECT_EQ(list[0]["unproved_sender"], true);
  // Adding the address is the studio's own act on the job page, in the audit log; the
  // sender is then on record.
  auto job = ok("get_wedding", json{{"id", job_}});
  job["email_primary"] = "talip@example.com";
  ok("update_wedding", json{{"wedding", job}});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'contact.update' AND actor = 'photographer' AND "
                   "details = 'Müşteri iletişim bilgisi değişti (E-posta): musteri-bekleniyor@vellano.invalid → "
                   "talip@example.com'"),
            1);
  EXPECT_EQ(ok("list_sessions")[0]["unproved_sender"], false);
}

// The web form through the real server.
TEST_F(Engine, TheWebFormShowsTheDownloadPageAndMailsTheLinkToTheAddressOnRecord) {
  auto first = ok_msg(kCustomer, kFull);
  auto sent = mails();
  ASSERT_EQ(sent.size(), 1u);
  const std::string code = code_in(sent[0]);
  const std::string t = verify_token_in(sent[0]);
  ASSERT_FALSE(t.empty());
  const auto sid = first["session_id"].get<std::string>();
  auto page = post_verification("t=" + t + "&otp=+" + code + "+&phone=0532+123+45+67");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("/indir/dosya?t="), std::string::npos);
  EXPECT_EQ(session_col(sid, "state"), "DELIVERED");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries"), 1);
  // The link is mailed to the job's address on record (here the sender's own), once.
  sent = mails();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["to"], json::array({kCustomer}));
  EXPECT_NE(sent[1]["body"].get<std::string>().find("2 fotoğraf, 0 video"), std::string::npos);
  EXPECT_EQ(page.body.find(code), std::string::npos);
}

TEST_F(Engine, TheWebVerificationGivesTheDownloadPagesData) {
  const std::string sid = waiting(kCustomer, "135790", job_);
  auto out = handler::handle_web_verification(mail::services_of(state()), sid, " 135790 ", std::string(kPhone));
  ASSERT_TRUE(std::holds_alternative<handler::WebVerificationResult>(out)) << std::get<std::string>(out);
  const auto& r = std::get<handler::WebVerificationResult>(out);
  const auto copy = customer_copy::customer_copy("wedding");
  wedding::Wedding job;
  delivery::Delivery d;
  {
    auto g = db->lock();
    job = wedding::repository::get_wedding(g.conn(), job_);
    auto ds = delivery::list_deliveries(g.conn(), job_);
    ASSERT_EQ(ds.size(), 1u);
    d = ds[0];
  }
  EXPECT_EQ(r.display_name, copy.project_display_name(job));
  EXPECT_EQ(r.subtitle, copy.delivery_page_subtitle(job));
  EXPECT_EQ(r.studio_name, "Işık Stüdyo");
  EXPECT_EQ(r.photo_count, job.photo_count.value_or(0));
  EXPECT_EQ(r.photo_count, 2);
  EXPECT_EQ(r.days, delivery::expiry_days_for_delivery(d));
  EXPECT_TRUE(r.ready);
  EXPECT_EQ(r.size, static_cast<std::int64_t>(fs::file_size(d.zip_path.value())));
  EXPECT_EQ(r.download_filename, d.download_filename && !d.download_filename->empty() ? *d.download_filename
                                                                                        : std::string("teslim.zip"));
  const auto token = support::url::query_param(d.link_url.value(), "t");
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(r.download_url, "/indir/dosya?t=" + support::url::percent_encode(*token) + "&ngrok-skip-browser-warning=1");
  EXPECT_EQ(support::url::query_param(r.download_url, "t"), token);
  // The token's "-" and "_" are written "%2D" and "%5F".
  const std::string enc = r.download_url.substr(0, r.download_url.find('&'));
  EXPECT_EQ(enc.find_first_of("-_"), std::string::npos);
  EXPECT_EQ(support::url::percent_encode("a-b_c"), "a%2Db%5Fc");
  // Beside the page, the link goes to the job's address on record.
  EXPECT_EQ(delivery_mails().size(), 1u);
  EXPECT_EQ(session_col(sid, "state"), "DELIVERED");
}

TEST_F(Engine, TheWebFormsFailureTextsThroughTheServer) {
  const auto copy = customer_copy::customer_copy("wedding");
  const std::string sid = waiting(kCustomer, "246802", job_);
  std::string jobless;
  {
    auto g = db->lock();
    jobless = ver::get_or_create_session(g.conn(), "email", "jobless@example.com");
  }
  ver::store_otp(*db, jobless, "112233");
  auto token = [&](const std::string& session) {
    return support::url::percent_encode(server_->create_verify_token(session, support::clock::unix_now() + 600));
  };
  struct Row {
    std::string session, code;
    std::optional<std::string> phone;
    std::string want;
  };
  const std::vector<Row> rows = {
      {sid, "24680", "05321234567", handler::kBadCodeFormatText},
      {sid, "2468022", "05321234567", handler::kBadCodeFormatText},
      {sid, "abcdef", "05321234567", handler::kBadCodeFormatText},
      {sid, "%D9%A2%D9%A4%D9%A6%D9%A8%D9%A0%D9%A2", "05321234567", handler::kBadCodeFormatText},  // Arabic-Indic
      {sid, "246802", std::nullopt, handler::kPhoneMissingText},
      {sid, "246802", "+++", handler::kPhoneMissingText},
      {"yok", "246802", "05321234567", handler::kSessionMissingText},
      {sid, "000000", "05321234567", handler::kCodeRefusedText},
      {jobless, "112233", "05321234567", copy.project_info_not_found_error()},
  };
  for (const auto& r : rows) {
    std::string body = "t=" + token(r.session) + "&otp=" + r.code;
    if (r.phone) body += "&phone=" + *r.phone;
    const auto resp = post_verification(body);
    EXPECT_NE(resp.body.find(customer_copy::html_escape(r.want)), std::string::npos) << r.code << " " << r.want;
  }
  // Only the wrong code counted; the right one still works.
  EXPECT_EQ(session_col(sid, "attempt_count"), "1");
  auto ok = handler::handle_web_verification(mail::services_of(state()), sid, "246802", std::string(kPhone));
  EXPECT_TRUE(std::holds_alternative<handler::WebVerificationResult>(ok));
  // A later finalisation of the delivered conversation gives the same delivery, nothing new.
  const auto before = smtp_->connections().size();
  auto again = handler::finalize_delivery_inner(mail::services_of(state()), sid, "email", kCustomer, job_, false);
  EXPECT_EQ(again.state, "DELIVERED");
  EXPECT_EQ(again.delivery_id, std::optional<std::string>([&] {
              auto g = db->lock();
              return delivery::list_deliveries(g.conn(), job_).at(0).id;
            }()));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries"), 1);
  EXPECT_EQ(smtp_->connections().size(), before);
}

// Races, repeated: one delivery per conversation and at most one delivery mail.
TEST_F(Engine, TheCodeInTheChatAndOnTheFormAtOnceGiveOneDelivery) {
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const std::string sender = fmt::format("yaris{}@example.com", i);
    const std::string code = fmt::format("{:06}", 100000 + i * 7);
    const std::string sid = waiting(sender, code, job_);
    const auto delivery_mails_before = delivery_mails().size();
    const auto deliveries_before = scalar("SELECT COUNT(*) FROM deliveries");
    std::atomic<bool> go{false};
    std::optional<handler::ProcessMessageResult> chat;
    decltype(handler::handle_web_verification(mail::services_of(state()), "", "", std::nullopt)) form;
    std::thread a([&] {
      while (!go) std::this_thread::yield();
      state::AppState bg = state().clone_for_background();
      chat = handler::handle_inbound_message(mail::services_of(bg), "email", sender, code);
    });
    std::thread b([&] {
      while (!go) std::this_thread::yield();
      form = handler::handle_web_verification(mail::services_of(state()), sid, code, std::string(kPhone));
    });
    go = true;
    a.join();
    b.join();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries") - deliveries_before, 1);
    EXPECT_EQ(delivery_mails().size() - delivery_mails_before, 1u);
    EXPECT_EQ(session_col(sid, "state"), "DELIVERED");
  }
}

TEST_F(Engine, TwoFormsAtOnceGiveOneDelivery) {
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const std::string code = fmt::format("{:06}", 200000 + i * 13);
    const std::string sid = waiting(fmt::format("form{}@example.com", i), code, job_);
    const auto deliveries_before = scalar("SELECT COUNT(*) FROM deliveries");
    std::atomic<bool> go{false};
    decltype(handler::handle_web_verification(mail::services_of(state()), "", "", std::nullopt)) one, two;
    std::thread a([&] {
      while (!go) std::this_thread::yield();
      one = handler::handle_web_verification(mail::services_of(state()), sid, code, std::string(kPhone));
    });
    std::thread b([&] {
      while (!go) std::this_thread::yield();
      two = handler::handle_web_verification(mail::services_of(state()), sid, code, std::string(kPhone));
    });
    go = true;
    a.join();
    b.join();
    // One form makes the delivery; the other, with the same right code, shows that one or
    // (when it lost the code before it was kept) is refused. Never a second delivery.
    const int wins = std::holds_alternative<handler::WebVerificationResult>(one) +
                     std::holds_alternative<handler::WebVerificationResult>(two);
    EXPECT_GE(wins, 1);
    if (wins == 2) {
      EXPECT_EQ(std::get<handler::WebVerificationResult>(one).download_url,
                std::get<handler::WebVerificationResult>(two).download_url);
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries") - deliveries_before, 1);
    // The package address writes every byte of the token but letters and digits as %XX.
    const auto& winner = std::holds_alternative<handler::WebVerificationResult>(one) ? one : two;
    if (const auto* r = std::get_if<handler::WebVerificationResult>(&winner)) {
      std::string link;
      {
        auto g = db->lock();
        link = g->query_row("SELECT link_url FROM deliveries WHERE session_id = ?1",
                            [](db::Statement& st) { return st.text(0); }, sid);
      }
      const std::string t = support::url::query_param(link, "t").value_or("");
      std::string want;
      for (unsigned char ch : t)
        want += (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z')
                    ? std::string(1, static_cast<char>(ch))
                    : fmt::format("%{:02X}", ch);
      EXPECT_EQ(r->download_url, "/indir/dosya?t=" + want + "&ngrok-skip-browser-warning=1");
      if (t.find('-') != std::string::npos) {
        EXPECT_NE(r->download_url.find("%2D"), std::string::npos);
      }
      if (t.find('_') != std::string::npos) {
        EXPECT_NE(r->download_url.find("%5F"), std::string::npos);
      }
    }
    EXPECT_EQ(delivery_mails().size(), static_cast<std::size_t>(i + 1));  // one delivery mail per conversation
  }
}

TEST_F(Engine, TwoFinalisationsOfOneVerifiedConversationMakeOneDelivery) {
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const std::string sender = fmt::format("cift{}@example.com", i);
    std::string sid;
    {
      auto g = db->lock();
      sid = ver::get_or_create_session(g.conn(), "email", sender);
      ver::update_session_state(g.conn(), sid, ver::SessionState::Verified, job_);
    }
    const auto mails_before = smtp_->mails().size();
    std::atomic<bool> go{false};
    std::optional<handler::ProcessMessageResult> one, two;
    auto run = [&](std::optional<handler::ProcessMessageResult>& out) {
      while (!go) std::this_thread::yield();
      out = handler::finalize_delivery_inner(mail::services_of(state()), sid, "email", sender, job_, false);
    };
    std::thread a(run, std::ref(one));
    std::thread b(run, std::ref(two));
    go = true;
    a.join();
    b.join();
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->delivery_id, two->delivery_id);
    EXPECT_EQ(one->reply, two->reply);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries WHERE session_id = '" + sid + "'"), 1);
    EXPECT_EQ(smtp_->mails().size() - mails_before, 1u);  // one delivery mail
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE direction = 'outbound' AND session_id = '" + sid + "'"), 1);
  }
}

TEST_F(Engine, FinalisationRefusesAConversationThatIsNotVerified) {
  std::string sid;
  {
    auto g = db->lock();
    sid = ver::get_or_create_session(g.conn(), "email", kCustomer);
    ver::update_session_state(g.conn(), sid, ver::SessionState::WeddingConfirmed, job_);
  }
  try {
    handler::finalize_delivery_inner(mail::services_of(state()), sid, "email", kCustomer, job_, false);
    ADD_FAILURE() << "finalised";
  } catch (const support::Error& e) {
    EXPECT_STREQ(e.what(), handler::kNotVerifiedText);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries"), 0);
}

// Two strangers ask for the job, one on WhatsApp and one by e-mail; the real customer opens
// the page from the code mail in her own mailbox. The link reaches her mailbox and page only.
TEST_F(Engine, StrangersAskingForAJobNeverGetItsLink) {
  RelayStub relay;
  relay.script({{"POST /api/client/register", {{200, R"({"client_id":"stüdyo-1"})"}}},
                {"POST /api/whatsapp/send", {{200, "{}"}}}});
  {
    auto g = db->lock();
    settings::AppSettings st = settings::load_settings(g.conn());
    st.relay_url = relay.base();
    st.relay_api_key = "relay-anahtari-9";
    st.whatsapp_phone_id = "telefon-1";
    st.whatsapp_token = "wa-token-8";
    settings::save_settings(g.conn(), st);
  }
  constexpr const char* kWaStranger = "+90 555 999 88 77";
  constexpr const char* kMailStranger = "baska@example.com";
  wedding::Wedding before;
  {
    auto g = db->lock();
    before = wedding::repository::get_wedding(g.conn(), job_);
  }
  struct Step {
    const char* who;
    const char* channel;
    const char* text;
    const char* state;
  };
  const std::vector<Step> asks = {
      {kWaStranger, "whatsapp", kFull, "OTP_PENDING"},
      {kMailStranger, "email", kFull, "OTP_PENDING"},
  };
  for (const auto& a : asks) {
    auto r = ok_msg(a.who, a.text, a.channel);
    EXPECT_EQ(r["state"], a.state) << a.who;
  }
  auto sent = mails();
  ASSERT_EQ(sent.size(), 3u);  // two code mails to the address on record, the mail stranger's answer
  EXPECT_EQ(sent[0]["to"], json::array({kCustomer}));
  EXPECT_NE(sent[0]["body"].get<std::string>().find("WhatsApp üzerinden +90 555 999 88 77 numarasından istendi"),
            std::string::npos);
  EXPECT_EQ(sent[1]["to"], json::array({kCustomer}));
  EXPECT_EQ(sent[2]["to"], json::array({kMailStranger}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity_log WHERE event_type = 'verification_code_requested'"), 2);

  // The customer completes the page of the first code mail in her inbox.
  const std::string code = code_in(sent[0]);
  const std::string t = verify_token_in(sent[0]);
  const std::string body = "t=" + t + "&otp=" + code + "&phone=0532+123+45+67";
  const auto page = post_verification(body);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("/indir/dosya?t="), std::string::npos);
  const auto links = delivery_mails();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]["to"], json::array({kCustomer}));

  // The strangers write again, asking for the link and for the job.
  for (const auto& a : std::vector<Step>{{kWaStranger, "whatsapp", "linki gönderir misiniz?", ""},
                                         {kMailStranger, "email", "linki gönderir misiniz?", ""},
                                         {kWaStranger, "whatsapp", kFull, ""},
                                         {kMailStranger, "email", kFull, ""}}) {
    auto r = ok_msg(a.who, a.text, a.channel);
    EXPECT_EQ(r["reply"].get<std::string>().find("/indir"), std::string::npos) << a.who << ": " << r.dump();
  }
  // Nothing the strangers received holds a download link.
  for (const auto& r : relay.requests("POST", "/api/whatsapp/send")) {
    EXPECT_EQ(r["body"].get<std::string>().find("/indir"), std::string::npos) << r.dump();
    EXPECT_EQ(r["body"].get<std::string>().find(code), std::string::npos);
  }
  EXPECT_FALSE(relay.requests("POST", "/api/whatsapp/send").empty());
  for (const auto& m : mails()) {
    if (m["to"] != json::array({kCustomer})) {
      EXPECT_EQ(m["body"].get<std::string>().find("/indir"), std::string::npos) << m.dump();
    }
  }
  // The job's contacts are unchanged, and no contact change was logged.
  wedding::Wedding after;
  {
    auto g = db->lock();
    after = wedding::repository::get_wedding(g.conn(), job_);
  }
  EXPECT_EQ(after.email_primary, before.email_primary);
  EXPECT_EQ(after.email_secondary, before.email_secondary);
  EXPECT_EQ(after.phone_primary, before.phone_primary);
  EXPECT_EQ(after.phone_secondary, before.phone_secondary);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'contact.update'"), 0);
}

TEST_F(Engine, TheRightCodeOpensTheDownloadWhateverPhoneIsTypedBesideIt) {
  const std::string sid = waiting("baska@example.com", "314159", job_);
  // A spouse's number, a short one, the number on record: the code decides, three times.
  const std::vector<std::string> phones = {"0555 999 88 77", "0555", "0555 999 88 77"};
  std::optional<std::string> delivery;
  for (std::size_t i = 0; i < phones.size(); ++i) {
    SCOPED_TRACE(i);
    auto out = handler::handle_web_verification(mail::services_of(state()), sid, "314159", phones[i]);
    ASSERT_TRUE(std::holds_alternative<handler::WebVerificationResult>(out))
        << (std::holds_alternative<std::string>(out) ? std::get<std::string>(out) : "link follows");
    EXPECT_EQ(session_col(sid, "state"), "DELIVERED");
    EXPECT_EQ(session_col(sid, "attempt_count"), "0");
    EXPECT_EQ(session_col(sid, "blocked_until"), "");
    // One delivery and one link mail to the address on record, however often the page is sent.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries"), 1);
    ASSERT_EQ(delivery_mails().size(), 1u);
    EXPECT_EQ(delivery_mails()[0]["to"], json::array({kCustomer}));
    const std::string shown = std::get<handler::WebVerificationResult>(out).download_url;
    if (!delivery) delivery = shown;
    EXPECT_EQ(shown, *delivery);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM otp_events WHERE kind = 'block'"), 0);
  // The typed number is kept nowhere: not on the job, not in any row of any table.
  {
    auto g = db->lock();
    auto job = wedding::repository::get_wedding(g.conn(), job_);
    EXPECT_FALSE(job.email_secondary.has_value());
    EXPECT_FALSE(job.phone_secondary.has_value());
    std::vector<std::string> tables;
    auto st = g->prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
    while (st.step()) tables.push_back(st.text(0));
    for (const auto& t : tables) {
      SCOPED_TRACE(t);
      std::vector<std::string> cols;
      auto ci = g->prepare("SELECT name FROM pragma_table_info(?1)");
      ci.bind(1, t);
      while (ci.step()) cols.push_back("COALESCE(CAST(\"" + ci.text(0) + "\" AS TEXT), '')");
      if (cols.empty()) continue;
      std::string joined;
      for (const auto& c : cols) joined += (joined.empty() ? "" : " || '|' || ") + c;
      EXPECT_EQ(scalar_locked(g.conn(), "SELECT COUNT(*) FROM \"" + t + "\" WHERE instr(" + joined + ", '5559998877') > 0"),
                0);
    }
  }
  // A wrong code is still a wrong code there, and counted.
  auto wrong = handler::handle_web_verification(mail::services_of(state()), sid, "271828", std::string(kPhone));
  ASSERT_TRUE(std::holds_alternative<std::string>(wrong));
  EXPECT_EQ(std::get<std::string>(wrong), handler::kCodeRefusedText);
  EXPECT_EQ(session_col(sid, "attempt_count"), "1");
}

TEST_F(Engine, ACodeIsRightOnlyForItsOwnConversation) {
  const std::string mine = waiting(kCustomer, "111111", job_);
  const std::string theirs = waiting("baska@example.com", "222222", job_);
  // The other conversation's pending code, on this conversation's page.
  auto page = handler::handle_web_verification(mail::services_of(state()), mine, "222222", std::string(kPhone));
  ASSERT_TRUE(std::holds_alternative<std::string>(page));
  EXPECT_EQ(std::get<std::string>(page), handler::kCodeRefusedText);
  // And in this conversation's chat.
  auto chat = ok_msg(kCustomer, "222222");
  EXPECT_EQ(chat["session_id"], mine);
  EXPECT_EQ(chat["reply"], mail::decision::kWrongCodeText);
  EXPECT_EQ(chat["state"], "OTP_PENDING");
  EXPECT_EQ(session_col(mine, "state"), "OTP_PENDING");
  EXPECT_EQ(session_col(mine, "attempt_count"), "2");
  EXPECT_EQ(session_col(theirs, "state"), "OTP_PENDING");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries"), 0);
  EXPECT_TRUE(delivery_mails().empty());
  // Each code still opens its own conversation.
  EXPECT_TRUE(std::holds_alternative<handler::WebVerificationResult>(
      handler::handle_web_verification(mail::services_of(state()), theirs, "222222", std::string(kPhone))));
  EXPECT_EQ(ok_msg(kCustomer, "111111")["state"], "DELIVERED");
}

// A customer proved while no link can be issued is never stranded: the page and the chat
// say the link follows, the owed send survives a restart and goes once, on its own, when
// the customer connection comes up (the poller's cycles on the test clock).
TEST_F(Engine, ACodeConfirmedOnThePageWhileTheConnectionIsDownGetsItsLinkOnceItIsUp) {
  support::clock::testing::set(std::chrono::system_clock::now());
  const auto copy = customer_copy::customer_copy("wedding");
  const std::string follows = copy.link_follows_message(true, "email");
  const std::string sid = waiting(kCustomer, "424242", job_);
  connection_up(false);
  auto out = handler::handle_web_verification(mail::services_of(state()), sid, "424242", std::string(kPhone));
  ASSERT_TRUE(std::holds_alternative<handler::WebLinkPending>(out))
      << (std::holds_alternative<std::string>(out) ? std::get<std::string>(out) : "download page");
  EXPECT_EQ(std::get<handler::WebLinkPending>(out).text, follows);
  EXPECT_EQ(session_col(sid, "state"), "VERIFIED");
  EXPECT_EQ(session_col(sid, "link_pending"), "web");
  EXPECT_TRUE(delivery_mails().empty());
  // The same code again, through the server: the waiting text, not the refusal, not counted.
  for (int i = 0; i < 2; ++i) {
    auto page = post_form(sid, "424242", "0555+999+88+77");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(customer_copy::html_escape(follows)), std::string::npos) << page.body;
    EXPECT_EQ(page.body.find(customer_copy::html_escape(handler::kCodeRefusedText)), std::string::npos);
    EXPECT_EQ(page.body.find("name=\"otp\""), std::string::npos);  // no form to type it again
  }
  EXPECT_EQ(session_col(sid, "attempt_count"), "0");
  // Another code there is refused and counted.
  EXPECT_EQ(std::get<std::string>(handler::handle_web_verification(mail::services_of(state()), sid, "999999", std::string(kPhone))),
            handler::kCodeRefusedText);
  EXPECT_EQ(session_col(sid, "attempt_count"), "1");

  restart();
  connection_up(false);
  mail::poller::PollerState cycles;
  mail::poller::poll_once(mail::services_of(state()), cycles);
  EXPECT_TRUE(delivery_mails().empty());
  // The connection comes up a minute later: the link goes to the address on record, once.
  connection_up(true);
  support::clock::testing::advance(std::chrono::seconds(60));
  mail::poller::poll_once(mail::services_of(state()), cycles);
  ASSERT_EQ(delivery_mails().size(), 1u);
  EXPECT_EQ(delivery_mails()[0]["to"], json::array({kCustomer}));
  EXPECT_NE(delivery_mails()[0]["body"].get<std::string>().find("/indir"), std::string::npos);
  EXPECT_EQ(session_col(sid, "state"), "DELIVERED");
  EXPECT_EQ(session_col(sid, "link_pending"), "");
  support::clock::testing::advance(std::chrono::seconds(30));
  mail::poller::poll_once(mail::services_of(state()), cycles);
  EXPECT_EQ(delivery_mails().size(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries"), 1);
  // The same code now shows that delivery, and sends nothing more.
  out = handler::handle_web_verification(mail::services_of(state()), sid, "424242", std::string(kPhone));
  ASSERT_TRUE(std::holds_alternative<handler::WebVerificationResult>(out));
  EXPECT_EQ(delivery_mails().size(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries"), 1);
  support::clock::testing::reset();
}

TEST_F(Engine, ACodeConfirmedInTheChatWhileTheConnectionIsDownIsNeverAskedForAgain) {
  support::clock::testing::set(std::chrono::system_clock::now());
  const auto copy = customer_copy::customer_copy("wedding");
  const std::string follows = copy.link_follows_message(false, "email");
  const std::string sid = waiting(kCustomer, "535353", job_);
  connection_up(false);
  auto r = ok_msg(kCustomer, "535353");
  EXPECT_EQ(r["session_id"], sid);
  EXPECT_EQ(r["state"], "VERIFIED");
  EXPECT_EQ(r["reply"], follows);
  EXPECT_EQ(session_col(sid, "link_pending"), "chat");
  // She writes again: the same conversation, told the same, no new code, no search.
  const auto codes = scalar("SELECT COUNT(*) FROM otp_events WHERE kind = 'code'");
  auto again = ok_msg(kCustomer, "Merhaba, link ne zaman gelir? Ayşe");
  EXPECT_EQ(again["session_id"], sid);
  EXPECT_EQ(again["reply"], follows);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM otp_events WHERE kind = 'code'"), codes);
  EXPECT_TRUE(delivery_mails().empty());
  connection_up(true);
  support::clock::testing::advance(std::chrono::seconds(60));
  mail::poller::PollerState cycles;
  mail::poller::poll_once(mail::services_of(state()), cycles);
  mail::poller::poll_once(mail::services_of(state()), cycles);
  ASSERT_EQ(delivery_mails().size(), 1u);
  EXPECT_EQ(delivery_mails()[0]["to"], json::array({kCustomer}));
  EXPECT_EQ(session_col(sid, "state"), "DELIVERED");
  support::clock::testing::reset();
}

TEST_F(Engine, ALinkOwedAfterThePageGoesToAWhatsAppSenderOnlyWhenOnRecord) {
  const std::string stranger = "+905559998877";
  const std::string sid = waiting(stranger, "646464", job_, "whatsapp");
  connection_up(false);
  auto out = handler::handle_web_verification(mail::services_of(state()), sid, "646464", std::string(kPhone));
  ASSERT_TRUE(std::holds_alternative<handler::WebLinkPending>(out));
  // Said to the page: the address on record only, not the number that asked.
  EXPECT_EQ(std::get<handler::WebLinkPending>(out).text,
            customer_copy::customer_copy("wedding").link_follows_message(true, ""));
  connection_up(true);
  ASSERT_TRUE(handler::send_pending_link(mail::services_of(state()), sid).has_value());
  ASSERT_EQ(delivery_mails().size(), 1u);
  EXPECT_EQ(delivery_mails()[0]["to"], json::array({kCustomer}));
  // What went to the stranger's conversation holds no link.
  for (const auto& t : stored_texts()) EXPECT_EQ(t.find("/indir"), std::string::npos) << t;
  EXPECT_FALSE(handler::send_pending_link(mail::services_of(state()), sid).has_value());
  EXPECT_EQ(delivery_mails().size(), 1u);
}

TEST_F(Engine, ACodeTypedAsPeopleTypeItDeliversAndOneInsideASentenceDoesNot) {
  struct Case {
    const char* text;
    bool delivers;
  };
  const std::vector<Case> cases = {{"Kodum: 925359", true}, {"Kodum 925359 teşekkürler", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string sender = c.delivers ? kCustomer : "musteri2@example.com";
    const std::string sid = waiting(sender, "925359", job_);
    auto r = ok_msg(sender, c.text);
    if (c.delivers) {
      EXPECT_EQ(r["state"], "DELIVERED") << r.dump();
      // The counts told are the package's, after the rescan.
      EXPECT_NE(r["reply"].get<std::string>().find("2 fotoğraf ve 0 video"), std::string::npos) << r.dump();
      ASSERT_EQ(delivery_mails().size(), 1u);
      EXPECT_NE(delivery_mails()[0]["body"].get<std::string>().find("2 fotoğraf, 0 video"), std::string::npos);
    } else {
      EXPECT_EQ(r["state"], "OTP_PENDING");
      EXPECT_EQ(r["reply"], mail::decision::kCodeAloneText);
      EXPECT_EQ(session_col(sid, "attempt_count"), "0");
      // Told once: the next such message gets the usual nudge.
      auto again = ok_msg(sender, "Kodum 168840 teşekkürler");
      EXPECT_NE(again["reply"], mail::decision::kCodeAloneText);
      EXPECT_NE(again["reply"].get<std::string>().find("«Vellano — dosya teslimi doğrulama kodu»"), std::string::npos);
    }
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries"), 1);
}

// The folder of the job of a link owed to a proved customer is moved away (an unplugged
// disk) for ten cycles of the poller on the test clock: no failed delivery per cycle, one
// entry in the history, and the studio sees why on the conversation and the dashboard.
// The folder comes back: the link goes once.
TEST_F(Engine, AnOwedLinkWaitsForItsFolderWithoutATracePerCycleAndGoesOnceItIsBack) {
  support::clock::testing::set(std::chrono::system_clock::now());
  std::string folder;
  {
    auto g = db->lock();
    folder = g->query_row("SELECT path FROM wedding_folders WHERE wedding_id = ?1",
                          [](db::Statement& st) { return st.text(0); }, job_);
  }
  const std::string away = folder + ".tasindi";
  // The studio is told which folder: its label and path, as the job's page shows them.
  const std::string missing = fmt::format("{}: Ana klasör ({})", delivery::kFolderNotConnectedText, folder);
  // The job's files were indexed while its disk was there; the index keeps them while
  // the folder is away.
  scanner::scan_wedding(*db, job_);
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM file_index"), 2);
  const std::string sid = waiting(kCustomer, "717171", job_);
  fs::rename(folder, away);
  auto r = ok_msg(kCustomer, "717171");
  EXPECT_EQ(r["state"], "VERIFIED");
  EXPECT_EQ(session_col(sid, "link_pending"), "chat");
  // The try the code made is the one failed delivery.
  const std::string failed = "SELECT COUNT(*) FROM deliveries WHERE status = 'failed'";
  const std::string told = "SELECT COUNT(*) FROM activity_log WHERE event_type = 'link_waiting'";
  EXPECT_EQ(scalar(failed), 1);
  mail::poller::PollerState cycles;
  for (int i = 0; i < 10; ++i) {
    support::clock::testing::advance(std::chrono::seconds(30));
    mail::poller::poll_once(mail::services_of(state()), cycles);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM file_index"), 2);
  EXPECT_EQ(scalar(told), 1);
  EXPECT_TRUE(delivery_mails().empty());
  {
    auto g = db->lock();
    const auto history = activity::list_activity_log(g.conn(), -1);
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history[0].event_type, "link_waiting");
    EXPECT_EQ(history[0].wedding_id, job_);
    EXPECT_NE(history[0].message.find(kCustomer), std::string::npos) << history[0].message;
      EXPECT_NE(history[0].message.find(missing), std::string::npos) << history[0].message;
  }
  // The conversation says why, and the dashboard counts it as waiting with the same cause.
  auto list = ok("list_sessions");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], sid);
  ASSERT_TRUE(list[0]["link_wait"].is_object()) << list.dump();
  EXPECT_EQ(list[0]["link_wait"]["cause"], "folder_not_connected");
  EXPECT_EQ(list[0]["link_wait"]["text"], missing);
  EXPECT_EQ(list[0]["link_wait"]["stopped"], false);
  dashboard::invalidate_dashboard_cache();
  auto figures = ok("get_dashboard_stats");
  EXPECT_EQ(figures["pending_messages"], 1);
  ASSERT_EQ(figures["waiting_links"].size(), 1u) << figures.dump();
  EXPECT_EQ(figures["waiting_links"][0]["session_id"], sid);
  EXPECT_EQ(figures["waiting_links"][0]["text"], missing);

  // The disk is back: the link goes once, and the conversation no longer waits.
  fs::rename(away, folder);
  support::clock::testing::advance(std::chrono::seconds(30));
  mail::poller::poll_once(mail::services_of(state()), cycles);
  ASSERT_EQ(delivery_mails().size(), 1u);
  EXPECT_EQ(delivery_mails()[0]["to"], json::array({kCustomer}));
  EXPECT_EQ(session_col(sid, "state"), "DELIVERED");
  for (int i = 0; i < 2; ++i) {
    support::clock::testing::advance(std::chrono::seconds(30));
    mail::poller::poll_once(mail::services_of(state()), cycles);
  }
  EXPECT_EQ(delivery_mails().size(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries WHERE status = 'sent'"), 1);
  EXPECT_EQ(scalar(failed), 1);
  EXPECT_EQ(scalar(told), 1);
  EXPECT_TRUE(ok("list_sessions")[0]["link_wait"].is_null());
  support::clock::testing::reset();
}

// A job's two folders, the second one out of reach while the link is owed: moved away
// before the code, on a disk unplugged before the code (its mount point left behind as
// an empty folder, which must not read as a folder whose files were deleted), or moved
// away while the link already waits for the customer connection. Nothing partial goes:
// the link waits, the studio is told once which folder is missing, on the conversation
// and the dashboard; once the folder is back the link goes once, with every file of
// both folders in its ZIP.
TEST_F(Engine, AnOwedLinkWaitsForEveryFolderOfItsJobAndGoesOnceWholeWhenTheMissingOneIsBack) {
  struct Row {
    const char* name;
    bool on_disk;               // the second folder lies on a disk of its own, which is unplugged
    bool link_owed_for_address; // the code is confirmed while the connection is down; the folder goes after
  };
  const std::vector<Row> rows = {
      {"moved away before the code", false, false},
      {"its disk unplugged before the code", true, false},
      {"moved away while the link waits for the connection", false, true},
  };
  // The disk's mount point: the mount table the program reads lists it while it is in.
  const fs::path disk = fs::canonical(make_temp_dir("media")) / "yedek";
  fs::create_directories(disk);
  std::atomic<bool> plugged{true};
  platform::mounts::testing::set_reader([&]() -> std::optional<std::vector<std::string>> {
    std::vector<std::string> table{"/"};
    if (plugged) table.push_back(disk.string());
    return table;
  });
  struct RealMountTable {
    ~RealMountTable() { platform::mounts::testing::set_reader({}); }
  } real_table_after;
  support::clock::testing::set(std::chrono::system_clock::now());
  auto text = [&](const std::string& sql, const std::string& arg) {
    auto g = db->lock();
    return g->query_row(sql, [](db::Statement& st) { return st.opt_text(0).value_or(""); }, arg);
  };
  auto count = [&](const std::string& sql, const std::string& arg) {
    auto g = db->lock();
    return g->query_row(sql, [](db::Statement& st) { return st.int64(0); }, arg);
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ++n;
    const std::string customer = fmt::format("iki.klasor{}@example.com", n);
    const std::string job = make_job(fmt::format("Iki_Klasor_{}", n), customer);
    const fs::path second =
        row.on_disk ? disk / fmt::format("Video_{}", n) : fs::canonical(make_temp_dir("video")) / "Video";
    fs::create_directories(second);
    write_file(second / "VID_0001.mp4", std::string(8192, 'v'));
    write_file(second / "IMG_0100.jpg", std::string(1024, 'c'));
    {
      auto g = db->lock();
      wedding::repository::add_folder(g.conn(), job, second.string(), "Video diski", true);
    }
    scanner::scan_wedding(*db, job);
    ASSERT_EQ(count("SELECT COUNT(*) FROM file_index WHERE wedding_id = ?1", job), 4);
    if (row.on_disk) {
      ASSERT_EQ(text("SELECT mount_point FROM wedding_folders WHERE path = ?1", second.string()), disk.string());
    }
    const fs::path away = second.string() + ".tasindi";
    auto unplug = [&] {
      if (!row.on_disk) {
        fs::rename(second, away);
        return;
      }
      // The files go with the disk; an empty folder is left where the job's folder was.
      fs::rename(disk, disk.string() + ".away");
      fs::create_directories(second);
      plugged = false;
    };
    auto plug_back = [&] {
      if (!row.on_disk) {
        fs::rename(away, second);
        return;
      }
      fs::remove_all(disk);
      fs::rename(disk.string() + ".away", disk);
      plugged = true;
    };
    const std::string missing = fmt::format("{}: Video diski ({})", delivery::kFolderNotConnectedText, second.string());
    auto mails_to_customer = [&] {
      std::vector<json> out;
      for (const auto& m : delivery_mails())
        if (m["to"] == json::array({customer})) out.push_back(m);
      return out;
    };
    mail::poller::PollerState cycles;
    auto cycle = [&] {
      support::clock::testing::advance(std::chrono::seconds(30));
      mail::poller::poll_once(mail::services_of(state()), cycles);
    };

    const std::string code = fmt::format("61616{}", n);
    const std::string sid = waiting(customer, code, job);
    if (row.link_owed_for_address)
      connection_up(false);
    else
      unplug();
    const auto r = ok_msg(customer, code);
    EXPECT_EQ(r["state"], "VERIFIED") << r.dump();
    EXPECT_EQ(r["reply"].get<std::string>().find(second.string()), std::string::npos) << r.dump();
    EXPECT_FALSE(session_col(sid, "link_pending").empty());
    if (row.link_owed_for_address) {
      unplug();
      connection_up(true);
    }
    for (int i = 0; i < 5; ++i) cycle();

    EXPECT_TRUE(mails_to_customer().empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM deliveries WHERE wedding_id = ?1 AND status <> 'failed'", job), 0);
    // The code's own try is the one failed delivery, and it names the folder.
    EXPECT_EQ(count("SELECT COUNT(*) FROM deliveries WHERE wedding_id = ?1", job), row.link_owed_for_address ? 0 : 1);
    if (!row.link_owed_for_address) {
      EXPECT_EQ(text("SELECT error_msg FROM deliveries WHERE wedding_id = ?1", job), missing);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_index WHERE wedding_id = ?1", job), 4);
    EXPECT_EQ(session_col(sid, "state"), "VERIFIED");
    // One history entry names the folder; the studio sees it on the conversation and the
    // dashboard.
    std::vector<std::string> told;
    {
      auto g = db->lock();
      for (const auto& e : activity::list_activity_log(g.conn(), -1))
        if (e.wedding_id == job && e.event_type == "link_waiting" && e.message.find(missing) != std::string::npos)
          told.push_back(e.message);
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find(customer), std::string::npos) << told[0];
    auto list = ok("list_sessions");
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s["id"] == sid; });
    ASSERT_NE(it, list.end());
    ASSERT_TRUE((*it)["link_wait"].is_object()) << it->dump();
    EXPECT_EQ((*it)["link_wait"]["cause"], "folder_not_connected");
    EXPECT_EQ((*it)["link_wait"]["text"], missing);
    EXPECT_EQ((*it)["link_wait"]["stopped"], false);
    dashboard::invalidate_dashboard_cache();
    const auto figures = ok("get_dashboard_stats");
    const auto& waiting_links = figures["waiting_links"];
    auto shown = std::find_if(waiting_links.begin(), waiting_links.end(),
                              [&](const auto& w) { return w["session_id"] == sid; });
    ASSERT_NE(shown, waiting_links.end()) << figures.dump();
    EXPECT_EQ((*shown)["text"], missing);

    // The folder is back: the next cycle sends the link once, with every file of both
    // folders.
    plug_back();
    cycle();
    ASSERT_EQ(mails_to_customer().size(), 1u);
    EXPECT_EQ(session_col(sid, "state"), "DELIVERED");
    for (int i = 0; i < 2; ++i) cycle();
    EXPECT_EQ(mails_to_customer().size(), 1u);
    ASSERT_EQ(count("SELECT COUNT(*) FROM deliveries WHERE wedding_id = ?1 AND status = 'sent'", job), 1);
    EXPECT_EQ(count("SELECT file_count FROM deliveries WHERE wedding_id = ?1 AND status = 'sent'", job), 4);
    const std::string zip = text("SELECT zip_path FROM deliveries WHERE wedding_id = ?1 AND status = 'sent'", job);
    std::string listing;
    ASSERT_EQ(run_command("unzip -tq '" + zip + "' >/dev/null && unzip -Z1 '" + zip + "'", &listing), 0) << listing;
    std::set<std::string> names;
    for (std::size_t at = 0, end; at < listing.size(); at = end + 1) {
      end = std::min(listing.find('\n', at), listing.size());
      if (end > at) names.insert(listing.substr(at, end - at));
    }
    EXPECT_EQ(names, (std::set<std::string>{"IMG_0001.jpg", "IMG_0002.jpg", "IMG_0100.jpg", "VID_0001.mp4"}));
    list = ok("list_sessions");
    it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s["id"] == sid; });
    ASSERT_NE(it, list.end());
    EXPECT_TRUE((*it)["link_wait"].is_null());
  }
  support::clock::testing::reset();
}

// A package over the size limit does not go by waiting: the owed link is not tried each
// cycle (no delivery is made, not even a failed one, though the package would now fit),
// the studio is told once, and the link goes at the next cycle after the studio acts on
// the job or the conversation, or the job's files change.
TEST_F(Engine, AnOwedLinkOverTheSizeLimitWaitsForTheStudioAndGoesOnceItActs) {
  struct Act {
    const char* name;
    std::function<void(const std::string& job, const std::string& sid)> run;
  };
  const std::vector<Act> acts = {
      {"the job is edited",
       [&](const std::string& job, const std::string&) {
         auto w = ok("get_wedding", json{{"id", job}});
         w["hall"] = "Bahçe";
         ok("update_wedding", json{{"wedding", w}});
       }},
      {"the studio writes in the conversation",
       [&](const std::string&, const std::string& sid) {
         ok("send_session_message", json{{"sessionId", sid}, {"content", "Bağlantınızı hazırlıyoruz."}});
       }},
      {"the folder is scanned again", [&](const std::string& job, const std::string&) { scanner::scan_wedding(*db, job); }},
  };
  support::clock::testing::set(std::chrono::system_clock::now());
  const std::string stopped = "SELECT COUNT(*) FROM activity_log WHERE event_type = 'link_stopped'";
  int n = 0;
  for (const auto& act : acts) {
    SCOPED_TRACE(act.name);
    const std::string customer = fmt::format("buyuk{}@example.com", n);
    const std::string job = make_job(fmt::format("Buyuk_{}", n++), customer);
    std::string folder;
    {
      auto g = db->lock();
      folder = g->query_row("SELECT path FROM wedding_folders WHERE wedding_id = ?1",
                            [](db::Statement& st) { return st.text(0); }, job);
    }
    // Two films of 60 GB (sparse files): 120 GB in all, over the limit of 100 GB.
    for (const char* name : {"film1.mov", "film2.mov"}) {
      write_file(fs::path(folder) / name, "x");
      fs::resize_file(fs::path(folder) / name, 60 * delivery::kGiB);
    }
    // The code is confirmed while the customer connection is down: the link is owed.
    const std::string code = "83838" + std::to_string(n);
    const std::string sid = waiting(customer, code, job);
    connection_up(false);
    EXPECT_EQ(ok_msg(customer, code)["state"], "VERIFIED");
    connection_up(true);
    const auto deliveries = scalar("SELECT COUNT(*) FROM deliveries");
    const auto mails_before = delivery_mails().size();
    const auto told_before = scalar(stopped);
    mail::poller::PollerState cycles;
    auto cycle = [&] {
      support::clock::testing::advance(std::chrono::seconds(30));
      mail::poller::poll_once(mail::services_of(state()), cycles);
    };
    for (int i = 0; i < 5; ++i) cycle();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries"), deliveries);
    EXPECT_EQ(scalar(stopped), told_before + 1);
    auto list = ok("list_sessions");
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s["id"] == sid; });
    ASSERT_NE(it, list.end());
    ASSERT_TRUE((*it)["link_wait"].is_object()) << it->dump();
    EXPECT_EQ((*it)["link_wait"]["cause"], "too_large");
    EXPECT_EQ((*it)["link_wait"]["stopped"], true);
    EXPECT_NE((*it)["link_wait"]["text"].get<std::string>().find("üst sınır 100 GB"), std::string::npos);
    // The films leave the disk: the package would fit now, but nothing tries it yet.
    fs::remove(fs::path(folder) / "film1.mov");
    fs::remove(fs::path(folder) / "film2.mov");
    for (int i = 0; i < 3; ++i) cycle();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries"), deliveries);
    EXPECT_EQ(delivery_mails().size(), mails_before);
    // The studio acts: the next cycle tries once, and the link goes.
    act.run(job, sid);
    support::clock::testing::advance(std::chrono::seconds(1));
    cycle();
    EXPECT_EQ(session_col(sid, "state"), "DELIVERED");
    ASSERT_EQ(delivery_mails().size(), mails_before + 1);
    EXPECT_EQ(delivery_mails().back()["to"], json::array({customer}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries"), deliveries + 1);
    EXPECT_EQ(scalar(stopped), told_before + 1);
  }
  support::clock::testing::reset();
}

}  // namespace
}  // namespace vellano::testing

namespace vellano::testing {
namespace {

// A package over the size limit found at the first try, the customer's code just
// confirmed: the customer is told the link follows (not the studio's sizes), the link is
// owed and waits for the studio, told once, with no failed delivery per cycle.
TEST_F(Engine, APackageOverTheLimitAtTheFirstTryIsOwedAndTellsTheCustomerNoSizes) {
  const std::string customer = "ilkdeneme@example.com";
  const std::string job = make_job("Ilk_Deneme", customer);
  std::string folder;
  {
    auto g = db->lock();
    folder = g->query_row("SELECT path FROM wedding_folders WHERE wedding_id = ?1",
                          [](db::Statement& st) { return st.text(0); }, job);
  }
  for (const char* name : {"film1.mov", "film2.mov"}) {
    write_file(fs::path(folder) / name, "x");
    fs::resize_file(fs::path(folder) / name, 60 * delivery::kGiB);
  }
  support::clock::testing::set(std::chrono::system_clock::now());
  const std::string sid = waiting(customer, "727272", job);
  const auto r = ok_msg(customer, "727272");
  EXPECT_EQ(r["state"], "VERIFIED") << r.dump();
  const std::string reply = r["reply"].get<std::string>();
  EXPECT_EQ(reply.find("GB"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("hata"), std::string::npos) << reply;
  EXPECT_FALSE(session_col(sid, "link_pending").empty());
  const auto deliveries = scalar("SELECT COUNT(*) FROM deliveries");
  mail::poller::PollerState cycles;
  for (int i = 0; i < 5; ++i) {
    support::clock::testing::advance(std::chrono::seconds(30));
    mail::poller::poll_once(mail::services_of(state()), cycles);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries"), deliveries);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity_log WHERE event_type = 'link_stopped'"), 1);
  EXPECT_EQ(session_col(sid, "link_wait"), "too_large");
  support::clock::testing::reset();
}

}  // namespace
}  // namespace vellano::testing
