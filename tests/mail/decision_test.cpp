// ctest-labels: engine
// The conversation engine's decision as a table: every row of the state machine, the
// search outcomes and the failures, each driven with scripted answers to what the decision
// asks for, checking the questions asked, the new state, the reported state, the reply and
// what is sent.
#include "mail/decision.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "branding/presets.h"
#include "customer_copy/customer_copy.h"
#include "verification/sessions.h"
#include "wedding/gate.h"
#include "wedding/placeholders.h"

namespace vellano::mail::decision {
namespace {

using K = Need::Kind;
using S = SessionState;
using db::models::Wedding;
using db::models::WeddingSearchResult;
namespace ph = wedding::placeholders;

// A text with a date, a venue and names (no gaps).
constexpr const char* kFull = "15 Haziran 2025 Grand Otel Ayşe Mehmet";
constexpr const char* kLink = "https://teslim.example/dogrula?t=abc";
constexpr const char* kSentLink = "https://teslim.example/indir?t=eski";

Wedding job(const std::string& id, const std::string& venue = "Grand Otel", const std::string& email = "musteri@example.com",
            const std::string& phone = "+905321234567") {
  Wedding w;
  w.id = id;
  w.date = "2025-06-15";
  w.venue = venue;
  w.bride_name = "Ayşe";
  w.groom_name = "Mehmet";
  w.email_primary = email;
  w.phone_primary = phone;
  return w;
}

WeddingSearchResult hit(const Wedding& w, double score) { return WeddingSearchResult{w, score}; }

// What the scripted world answers.
struct World {
  bool code_right = true;
  std::optional<Wedding> stored;
  std::vector<WeddingSearchResult> hits;
  bool register_empty = false;
  LiveLink live{kLink, ""};
  std::optional<std::string> gate_refusal;
  std::optional<std::string> latest;
  CodeIssue code = CodeIssue::Stored;
  bool mail_ok = true;
  std::optional<std::string> finalize_error;
};

struct Trace {
  std::vector<K> asked;
  Outcome out;
  std::vector<Need> needs;
};

Trace drive(Facts f, const World& w) {
  Trace r;
  for (int i = 0; i < 40; ++i) {
    Decision d = decide(f);
    if (!d.need) {
      if (d.outcome.kind == Outcome::Kind::Finalize && d.outcome.answer_failure && w.finalize_error &&
          !f.finalize_error) {
        f.finalize_error = w.finalize_error;
        continue;
      }
      r.out = d.outcome;
      return r;
    }
    const Need& n = *d.need;
    r.asked.push_back(n.kind);
    r.needs.push_back(n);
    switch (n.kind) {
      case K::ConfirmCode: f.code_confirmed = w.code_right; break;
      case K::ReadJob: f.job = w.stored; break;
      case K::Search:
        f.search_text = f.text;
        f.hits = w.hits;
        break;
      case K::RegisterEmpty: f.register_empty = w.register_empty; break;
      case K::Contact: f.contact = verification::verify_contact(*n.job, f.channel, f.sender); break;
      case K::LiveLink: f.live_link = w.live; break;
      case K::Gate: f.gate_refusal = w.gate_refusal; break;
      case K::LatestLink: f.latest_link = w.latest; break;
      case K::WriteVerified: f.verified_written = true; break;
      case K::WriteConfirmed: f.confirmed_written = true; break;
      case K::IssueCode: f.code = w.code; break;
      case K::SendCodeMail: f.code_mail_sent = w.mail_ok; break;
    }
  }
  ADD_FAILURE() << "the decision never ended";
  return r;
}

Facts facts(S state, std::optional<std::string> job_id, const std::string& text = kFull,
            const std::string& channel = "email", const std::string& sender = "musteri@example.com",
            const std::string& preset = "wedding") {
  Facts f;
  f.channel = channel;
  f.sender = sender;
  f.text = text;
  f.preset = std::string(branding::normalize_preset(preset));
  f.studio_name = "Işık Stüdyo";
  f.state = state;
  f.job_id = std::move(job_id);
  f.has_code = find_code(text).has_value();
  return f;
}

const customer_copy::CustomerCopy& copy() {
  static const auto c = customer_copy::customer_copy("wedding");
  return c;
}

std::string clarify(const std::string& text, bool detail = false, bool same_date = false) {
  return copy().targeted_clarification_message(wedding::search::analyze_search_gaps(text), detail, same_date);
}

std::string otp_reply(const Wedding& j, const std::string& channel, const std::string& sender, bool failed) {
  return otp_reply_to_sender(copy(), j, channel, sender, j.email_primary, kLink, failed);
}

struct Expect {
  std::vector<K> asked;
  Outcome::Kind kind = Outcome::Kind::Reply;
  std::optional<StateWrite> write;
  std::string reply;
  S reported = S::Idle;
  std::optional<std::string> reported_job;
  bool suppress = false;
  bool answer_failure = false;
};

struct Row {
  const char* name;
  Facts facts;
  World world;
  Expect want;
};

void check(const Row& row) {
  SCOPED_TRACE(row.name);
  const Trace r = drive(row.facts, row.world);
  EXPECT_EQ(r.asked, row.want.asked);
  EXPECT_EQ(r.out.kind, row.want.kind);
  EXPECT_EQ(r.out.write, row.want.write);
  if (row.want.kind == Outcome::Kind::Reply) {
    EXPECT_EQ(r.out.reply, row.want.reply);
    EXPECT_EQ(r.out.suppress_email, row.want.suppress);
  } else {
    EXPECT_EQ(std::optional(r.out.finalize_job), row.want.reported_job);
    EXPECT_EQ(r.out.answer_failure, row.want.answer_failure);
  }
  EXPECT_EQ(r.out.reported, row.want.reported);
  EXPECT_EQ(r.out.reported_job, row.want.reported_job);
}

World with_stored(const Wedding& w) {
  World x;
  x.stored = w;
  return x;
}

World with_hits(std::vector<WeddingSearchResult> hits) {
  World x;
  x.hits = std::move(hits);
  return x;
}

TEST(EngineDecision, TheStateTableAndTheWaitingAndConfirmedConversations) {
  const Wedding j = job("J");
  const Wedding ph_email = job("J", "Grand Otel", std::string(ph::kEmail));
  const Wedding ph_phone = job("J", "Grand Otel", "musteri@example.com", std::string(ph::kPhone));
  const StateWrite search_write{S::WeddingSearch, std::nullopt};
  World refused = with_stored(j);
  refused.gate_refusal = "RET";
  World no_live = with_stored(j);
  no_live.live = LiveLink{std::nullopt, kLinkInactiveText};
  World linked = with_stored(j);
  linked.latest = kSentLink;
  World limited = with_stored(j);
  limited.code = CodeIssue::Limited;
  World mail_failed = with_stored(j);
  mail_failed.mail_ok = false;
  World empty_register;
  empty_register.register_empty = true;
  World wrong = with_stored(j);
  wrong.code_right = false;
  World fin_fails = with_stored(j);
  fin_fails.finalize_error = "Müşteri linki şu an ulaşılamıyor.";

  const std::vector<Row> rows = {
      // A code in a conversation waiting for one.
      {"wrong code", facts(S::OtpPending, "J", " 123456 "), wrong,
       {{K::ConfirmCode}, Outcome::Kind::Reply, std::nullopt, kWrongCodeText, S::OtpPending, std::nullopt}},
      {"right code, gate allows", facts(S::OtpPending, "J", "123456"), with_stored(j),
       {{K::ConfirmCode, K::WriteVerified, K::Gate}, Outcome::Kind::Finalize, std::nullopt, "", S::Verified, "J",
        false, true}},
      {"right code, gate refuses", facts(S::OtpPending, "J", "123456"), refused,
       {{K::ConfirmCode, K::WriteVerified, K::Gate}, Outcome::Kind::Reply, search_write, "RET", S::WeddingSearch,
        std::nullopt}},
      {"right code, finalisation fails", facts(S::OtpPending, "J", "123456"), fin_fails,
       {{K::ConfirmCode, K::WriteVerified, K::Gate}, Outcome::Kind::Reply, std::nullopt,
        friendly_delivery_error("Müşteri linki şu an ulaşılamıyor.", copy()), S::Verified, "J"}},
      // Six digits outside a waiting conversation are searched as text.
      {"code in WEDDING_SEARCH", facts(S::WeddingSearch, std::nullopt, "123456"), World{},
       {{K::Search, K::RegisterEmpty}, Outcome::Kind::Reply, search_write, copy().not_found_message(),
        S::WeddingSearch, std::nullopt}},
      // Rows of the state machine.
      {"WEDDING_SEARCH with a job", facts(S::WeddingSearch, "J"), empty_register,
       {{K::Search, K::RegisterEmpty}, Outcome::Kind::Reply, search_write, copy().no_records_message(),
        S::WeddingSearch, std::nullopt}},
      {"WEDDING_SEARCH without a job", facts(S::WeddingSearch, std::nullopt), World{},
       {{K::Search, K::RegisterEmpty}, Outcome::Kind::Reply, search_write, copy().not_found_message(),
        S::WeddingSearch, std::nullopt}},
      {"VERIFIED, gate allows", facts(S::Verified, "J"), World{},
       {{K::Gate}, Outcome::Kind::Finalize, std::nullopt, "", S::Verified, "J"}},
      {"VERIFIED, gate refuses", facts(S::Verified, "J"), refused,
       {{K::Gate}, Outcome::Kind::Reply, std::nullopt, "RET", S::Verified, "J"}},
      {"IDLE without a job", facts(S::Idle, std::nullopt), World{},
       {{K::Search, K::RegisterEmpty}, Outcome::Kind::Reply, search_write, copy().not_found_message(),
        S::WeddingSearch, std::nullopt}},
      {"OTP_PENDING without a job searches", facts(S::OtpPending, std::nullopt, "merhaba"), World{},
       {{K::Search, K::RegisterEmpty}, Outcome::Kind::Reply, search_write, copy().not_found_message(),
        S::WeddingSearch, std::nullopt}},
      {"IDLE with a job searches", facts(S::Idle, "J"), World{},
       {{K::Search, K::RegisterEmpty}, Outcome::Kind::Reply, search_write, copy().not_found_message(),
        S::WeddingSearch, std::nullopt}},
      {"CONTACT_VERIFY with a job searches", facts(S::ContactVerify, "J"), World{},
       {{K::Search, K::RegisterEmpty}, Outcome::Kind::Reply, search_write, copy().not_found_message(),
        S::WeddingSearch, std::nullopt}},
      // The waiting conversation.
      {"waiting, proved sender, sent link", facts(S::OtpPending, "J", "link?"), linked,
       {{K::ReadJob, K::Contact, K::LatestLink}, Outcome::Kind::Reply, StateWrite{S::Delivered, "J"},
        copy().studio_delivery_link_reminder(kSentLink, "Işık Stüdyo"), S::Delivered, "J"}},
      {"waiting, proved sender, no sent link", facts(S::OtpPending, "J", "link?"), with_stored(j),
       {{K::ReadJob, K::Contact, K::LatestLink, K::LiveLink}, Outcome::Kind::Reply, std::nullopt,
        copy().otp_pending_customer_nudge("email", kLink), S::OtpPending, "J"}},
      {"waiting, link down", facts(S::OtpPending, "J", "link?", "email", "baska@example.com"), no_live,
       {{K::ReadJob, K::Contact, K::LiveLink}, Outcome::Kind::Reply, std::nullopt,
        fmt::format("Merhaba,\n\nDoğrulama bağlantısı şu an kullanılamıyor.\n\n{}", kLinkInactiveText), S::OtpPending,
        "J"}},
      // The job's link goes only to a proved sender.
      {"waiting, other sender, sent link", facts(S::OtpPending, "J", "link?", "email", "baska@example.com"), linked,
       {{K::ReadJob, K::Contact, K::LiveLink}, Outcome::Kind::Reply, std::nullopt,
        copy().otp_pending_customer_nudge("email", kLink), S::OtpPending, "J"}},
      // The confirmed conversation.
      {"confirmed, no contact on record", facts(S::WeddingConfirmed, "J"), with_stored(ph_email),
       {{K::ReadJob, K::Contact}, Outcome::Kind::Reply, StateWrite{S::Idle, std::nullopt},
        copy().missing_customer_contact_message("Işık Stüdyo"), S::Idle, std::nullopt}},
      {"confirmed, code needed, no live link", facts(S::WeddingConfirmed, "J"), no_live,
       {{K::ReadJob, K::Contact, K::LiveLink}, Outcome::Kind::Reply, std::nullopt, kLinkInactiveText,
        S::WeddingConfirmed, "J"}},
      {"confirmed, e-mail sender, code sent", facts(S::WeddingConfirmed, "J"), with_stored(j),
       {{K::ReadJob, K::Contact, K::LiveLink, K::IssueCode, K::SendCodeMail}, Outcome::Kind::Reply, std::nullopt,
        otp_reply(j, "email", "musteri@example.com", false), S::OtpPending, "J", true}},
      {"confirmed, code mail failed on WhatsApp",
       facts(S::WeddingConfirmed, "J", kFull, "whatsapp", "+905559998877"), mail_failed,
       {{K::ReadJob, K::Contact, K::LiveLink, K::IssueCode, K::SendCodeMail}, Outcome::Kind::Reply, std::nullopt,
        otp_reply(j, "whatsapp", "+905559998877", true), S::OtpPending, "J", true}},
      {"confirmed, WhatsApp stranger gets the page", facts(S::WeddingConfirmed, "J", kFull, "whatsapp", "+905559998877"),
       with_stored(j),
       {{K::ReadJob, K::Contact, K::LiveLink, K::IssueCode, K::SendCodeMail}, Outcome::Kind::Reply, std::nullopt,
        otp_reply(j, "whatsapp", "+905559998877", false), S::OtpPending, "J", false}},
      {"confirmed, code over the cap", facts(S::WeddingConfirmed, "J"), limited,
       {{K::ReadJob, K::Contact, K::LiveLink, K::IssueCode}, Outcome::Kind::Reply, std::nullopt,
        verification::kOtpLimitText, S::WeddingConfirmed, "J"}},
      {"confirmed, WhatsApp number matched, gate allows",
       facts(S::WeddingConfirmed, "J", kFull, "whatsapp", "0532 123 45 67"), with_stored(j),
       {{K::ReadJob, K::Contact, K::Gate, K::WriteVerified}, Outcome::Kind::Finalize, std::nullopt, "", S::Verified,
        "J"}},
      {"confirmed, WhatsApp number matched, gate refuses",
       facts(S::WeddingConfirmed, "J", kFull, "whatsapp", "0532 123 45 67"), refused,
       {{K::ReadJob, K::Contact, K::Gate}, Outcome::Kind::Reply, search_write, "RET", S::WeddingSearch,
        std::nullopt}},
      // A real e-mail with only the placeholder phone: a code to that e-mail.
      {"confirmed, WhatsApp, placeholder phone", facts(S::WeddingConfirmed, "J", kFull, "whatsapp", "+905559998877"),
       with_stored(ph_phone),
       {{K::ReadJob, K::Contact, K::LiveLink, K::IssueCode, K::SendCodeMail}, Outcome::Kind::Reply, std::nullopt,
        otp_reply(ph_phone, "whatsapp", "+905559998877", false), S::OtpPending, "J"}},
      // A conversation closed by a parallel step is not reopened and nothing is written.
      {"closed DELIVERED, proved sender", facts(S::Delivered, "J", "link?"), linked,
       {{K::ReadJob, K::Contact, K::LatestLink}, Outcome::Kind::Reply, std::nullopt,
        copy().studio_delivery_link_reminder(kSentLink, "Işık Stüdyo"), S::Delivered, "J"}},
      {"closed DELIVERED, other sender", facts(S::Delivered, "J", "link?", "email", "baska@example.com"), linked,
       {{K::ReadJob, K::Contact, K::LiveLink}, Outcome::Kind::Reply, std::nullopt,
        copy().otp_pending_customer_nudge("email", kLink), S::Delivered, "J"}},
      {"closed BLOCKED", facts(S::Blocked, "J", "merhaba"), World{},
       {{}, Outcome::Kind::Reply, std::nullopt, verification::kOtpLimitText, S::Blocked, "J"}},
  };
  for (const auto& row : rows) check(row);
}

TEST(EngineDecision, TheSearchAndTheAcceptance) {
  const std::string names_missing = "15 Haziran Grand Otel";
  ASSERT_FALSE(wedding::search::analyze_search_gaps(kFull).any());
  ASSERT_TRUE(wedding::search::analyze_search_gaps(names_missing).missing_names);
  ASSERT_FALSE(wedding::search::analyze_search_gaps(names_missing).missing_date);
  ASSERT_FALSE(wedding::search::analyze_search_gaps(names_missing).missing_venue);

  const Wedding a = job("A"), b = job("B", "Başka Salon"), c = job("C");
  const Wedding a_case = job("A2", "GRAND OTEL");
  const Wedding ph_phone = job("P", "Grand Otel", "musteri@example.com", std::string(ph::kPhone));
  const Wedding ph_email = job("E", "Grand Otel", std::string(ph::kEmail));
  const StateWrite search_write{S::WeddingSearch, std::nullopt};
  const std::vector<K> accepted = {K::Search, K::WriteConfirmed, K::Contact, K::LiveLink, K::IssueCode,
                                   K::SendCodeMail};
  World wa_match = with_hits({hit(a, 80)});
  World wa_refused = wa_match;
  wa_refused.gate_refusal = "RET";

  const std::vector<Row> rows = {
      {"no jobs at all", facts(S::Idle, std::nullopt), [] { World w; w.register_empty = true; return w; }(),
       {{K::Search, K::RegisterEmpty}, Outcome::Kind::Reply, search_write, copy().no_records_message(),
        S::WeddingSearch, std::nullopt}},
      // A lead of exactly 25 takes the best hit; 24.5 is ambiguous.
      {"80 and 55", facts(S::Idle, std::nullopt), with_hits({hit(a, 80), hit(b, 55)}),
       {accepted, Outcome::Kind::Reply, std::nullopt, otp_reply(a, "email", "musteri@example.com", false),
        S::OtpPending, "A", true}},
      {"80 and 55.5", facts(S::Idle, std::nullopt), with_hits({hit(a, 80), hit(b, 55.5)}),
       {{K::Search}, Outcome::Kind::Reply, search_write, clarify(kFull, false, true), S::WeddingSearch,
        std::nullopt}},
      {"neighbouring venues alike in letter case", facts(S::Idle, std::nullopt),
       with_hits({hit(a, 80), hit(a_case, 79), hit(b, 60)}),
       {{K::Search}, Outcome::Kind::Reply, search_write, clarify(kFull, true, true), S::WeddingSearch,
        std::nullopt}},
      {"venues X, Y, X", facts(S::Idle, std::nullopt), with_hits({hit(a, 80), hit(b, 79), hit(c, 78)}),
       {{K::Search}, Outcome::Kind::Reply, search_write, clarify(kFull, false, true), S::WeddingSearch,
        std::nullopt}},
      {"ambiguous with gaps", facts(S::Idle, std::nullopt, "merhaba"), with_hits({hit(a, 40), hit(b, 39)}),
       {{K::Search}, Outcome::Kind::Reply, search_write, clarify("merhaba", false, false), S::WeddingSearch,
        std::nullopt}},
      {"weak match", facts(S::Idle, std::nullopt), with_hits({hit(a, 45)}),
       {{K::Search}, Outcome::Kind::Reply, search_write, clarify(kFull), S::WeddingSearch, std::nullopt}},
      {"names missing for a wedding", facts(S::Idle, std::nullopt, names_missing), with_hits({hit(a, 80)}),
       {{K::Search}, Outcome::Kind::Reply, search_write, clarify(names_missing), S::WeddingSearch, std::nullopt}},
      {"names not needed in real_estate",
       facts(S::Idle, std::nullopt, names_missing, "email", "musteri@example.com", "real_estate"),
       with_hits({hit(a, 80)}),
       {accepted, Outcome::Kind::Reply, std::nullopt,
        otp_reply_to_sender(customer_copy::customer_copy("real_estate"), a, "email", "musteri@example.com",
                            a.email_primary, kLink, false),
        S::OtpPending, "A", true}},
      {"placeholder phone at 59.9", facts(S::Idle, std::nullopt), with_hits({hit(ph_phone, 59.9)}),
       {{K::Search}, Outcome::Kind::Reply, search_write, clarify(kFull), S::WeddingSearch, std::nullopt}},
      {"placeholder phone at 60.0", facts(S::Idle, std::nullopt), with_hits({hit(ph_phone, 60.0)}),
       {accepted, Outcome::Kind::Reply, std::nullopt, otp_reply(ph_phone, "email", "musteri@example.com", false),
        S::OtpPending, "P", true}},
      // Nothing to prove against: the claim stays on the row, nothing is sent or written on the job.
      {"placeholder e-mail accepted", facts(S::Idle, std::nullopt), with_hits({hit(ph_email, 80)}),
       {{K::Search}, Outcome::Kind::Reply, StateWrite{S::Idle, "E"},
        copy().missing_customer_contact_message("Işık Stüdyo"), S::Idle, std::nullopt}},
      // A stranger's claim: the code goes to the job's address, the reply names none.
      {"accepted for another e-mail sender", facts(S::Idle, std::nullopt, kFull, "email", "baska@example.com"),
       wa_match,
       {accepted, Outcome::Kind::Reply, std::nullopt, otp_reply(a, "email", "baska@example.com", false),
        S::OtpPending, "A", true}},
      {"accepted, WhatsApp number matched", facts(S::Idle, std::nullopt, kFull, "whatsapp", "+90 532 123 45 67"),
       wa_match,
       {{K::Search, K::WriteConfirmed, K::Contact, K::Gate, K::WriteVerified}, Outcome::Kind::Finalize,
        std::nullopt, "", S::Verified, "A"}},
      {"accepted, WhatsApp number matched, gate refuses",
       facts(S::Idle, std::nullopt, kFull, "whatsapp", "+90 532 123 45 67"), wa_refused,
       {{K::Search, K::WriteConfirmed, K::Contact, K::Gate}, Outcome::Kind::Reply, search_write, "RET",
        S::WeddingSearch, std::nullopt}},
      {"accepted, WhatsApp, placeholder phone", facts(S::Idle, std::nullopt, kFull, "whatsapp", "+905559998877"),
       with_hits({hit(ph_phone, 80)}),
       {accepted, Outcome::Kind::Reply, std::nullopt, otp_reply(ph_phone, "whatsapp", "+905559998877", false),
        S::OtpPending, "P", false}},
      {"accepted, no live link", facts(S::Idle, std::nullopt),
       [&] { World w = wa_match; w.live = LiveLink{std::nullopt, kLinkInactiveText}; return w; }(),
       {{K::Search, K::WriteConfirmed, K::Contact, K::LiveLink}, Outcome::Kind::Reply, std::nullopt,
        kLinkInactiveText, S::WeddingConfirmed, "A"}},
      {"accepted, over the cap", facts(S::Idle, std::nullopt),
       [&] { World w = wa_match; w.code = CodeIssue::Limited; return w; }(),
       {{K::Search, K::WriteConfirmed, K::Contact, K::LiveLink, K::IssueCode}, Outcome::Kind::Reply, std::nullopt,
        verification::kOtpLimitText, S::WeddingConfirmed, "A"}},
  };
  for (const auto& row : rows) check(row);
}

TEST(EngineDecision, TheCodeGoesToTheAddressOnRecordAndContactsAreNotUpdatedOnAcceptance) {
  const Wedding a = job("A");
  Trace r = drive(facts(S::Idle, std::nullopt, kFull, "email", "baska@example.com"), with_hits({hit(a, 80)}));
  ASSERT_FALSE(r.needs.empty());
  for (const auto& n : r.needs) {
    if (n.kind == K::SendCodeMail) {
      EXPECT_EQ(n.email, "musteri@example.com");
    }
    EXPECT_FALSE(n.update_contact);  // nothing a claimant says is written before proof
  }
  // After a confirmed chat code the contact update rides on the VERIFIED write.
  r = drive(facts(S::OtpPending, "A", "654321", "whatsapp", "+905559998877"), with_stored(a));
  ASSERT_EQ(r.needs.size(), 3u);
  EXPECT_EQ(r.needs[1].kind, K::WriteVerified);
  EXPECT_TRUE(r.needs[1].update_contact);
  EXPECT_EQ(r.needs[1].job_id, std::optional<std::string>("A"));
}

TEST(EngineDecision, CodeDetection) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> rows = {
      {"123456", "123456"},
      {"  004321 \n", "004321"},
      {"kod: 123456", std::nullopt},
      {"merhaba\r\n123456\r\nteşekkürler", "123456"},
      {"merhaba\n 123456 \nx", "123456"},
      {"12345", std::nullopt},
      {"1234567", std::nullopt},
      {"١٢٣٤٥٦", std::nullopt},          // Arabic-Indic digits
      {"１２３４５６", std::nullopt},      // full-width digits
      {"12 3456", std::nullopt},
      {"", std::nullopt},
      {"ilk\n111111\n222222", "111111"},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(find_code(text), want) << text;
}

TEST(EngineDecision, DeliveryFailureTexts) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"Müşteri linki şu an ulaşılamıyor.",
       "⚠️ Müşteri linki şu an ulaşılamıyor.\n\nİndirme bağlantısı henüz hazır değil. Birkaç saniye bekleyip tekrar "
       "deneyin — sistem otomatik kurar."},
      {"Herkese açık adres yok",
       "⚠️ Herkese açık adres yok\n\nİndirme bağlantısı henüz hazır değil. Birkaç saniye bekleyip tekrar deneyin — "
       "sistem otomatik kurar."},
      {"Geçerli bir URL değil",
       "⚠️ Geçerli bir URL değil\n\nİndirme bağlantısı henüz hazır değil. Birkaç saniye bekleyip tekrar deneyin — "
       "sistem otomatik kurar."},
      {"Düğün klasöründe gönderilecek dosya bulunamadı.", copy().empty_folder_after_verify()},
      {"Dosya bulunamadı", copy().empty_folder_after_verify()},
      {"Proje bulunamadı", copy().search_hint_after_not_found()},
      {"BULUNAMADI", "Teslimat sırasında bir hata oluştu: BULUNAMADI"},
      {"disk dolu", "Teslimat sırasında bir hata oluştu: disk dolu"},
  };
  for (const auto& [msg, want] : rows) EXPECT_EQ(friendly_delivery_error(msg, copy()), want) << msg;
}

TEST(EngineDecision, TheReplyAfterACode) {
  const Wedding a = job("A");
  const std::string stranger = otp_reply_to_sender(copy(), a, "email", "baska@example.com", a.email_primary, kLink, false);
  EXPECT_EQ(stranger,
            "Kayıtlı iletişim bilginize Vellano doğrulama kodu gönderildi. E-postanızdaki «Vellano Doğrulama Kodu» "
            "mesajını açın; kodu ve telefon numaranızı doğrulama sayfasına girin.\n\n«Vellano Doğrulama Kodu» "
            "e-postası Vellano kayıtlı adresinize gönderildi. Bağlantıyı e-postadan açın; kodu bu sohbete yazmanız "
            "gerekmez.");
  EXPECT_EQ(stranger.find("musteri@example.com"), std::string::npos);
  const std::string own = otp_reply_to_sender(copy(), a, "email", "Musteri@Example.com ", a.email_primary, kLink, false);
  EXPECT_EQ(own.rfind(copy().otp_sent_message(a, a.email_primary), 0), 0u);
  EXPECT_EQ(otp_reply_to_sender(copy(), a, "whatsapp", "+905559998877", a.email_primary, kLink, true),
            "Kayıtlı iletişim bilginize Vellano doğrulama kodu gönderildi. E-postanızdaki «Vellano Doğrulama Kodu» "
            "mesajını açın; kodu ve telefon numaranızı doğrulama sayfasına girin.\n\nE-posta şu an gönderilemedi "
            "(stüdyo SMTP ayarı).\n\nBağlantı hazır olduğunda e-posta ile de iletilecektir.");
  EXPECT_EQ(otp_reply_to_sender(copy(), a, "whatsapp", "+905559998877", a.email_primary, kLink, false),
            "Kayıtlı iletişim bilginize Vellano doğrulama kodu gönderildi. E-postanızdaki «Vellano Doğrulama Kodu» "
            "mesajını açın; kodu ve telefon numaranızı doğrulama sayfasına girin.\n\nDoğrulama sayfası:\n" +
                std::string(kLink) +
                "\n\nBu sayfada e-postanıza gelen 6 haneli kodu ve kayıtlı telefon numaranızı girin.");
}

}  // namespace
}  // namespace vellano::mail::decision
