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
#include "wedding/records.h"

namespace vellano::mail::decision {
namespace {

using K = Need::Kind;
using S = SessionState;
using wedding::Wedding;
using wedding::WeddingSearchResult;
namespace ph = wedding::placeholders;

// A text with a date, a venue and names (no gaps).
constexpr const char* kFull = "15 Haziran 2025 Grand Otel Ayşe Mehmet";
// Two different addresses, so a reply shows which link the decision used: kLink is what the
// default World answers to LiveLink, kSentLink is what a row puts into `latest` to stand for a
// link that was already sent.
constexpr const char* kLink = "https://teslim.example/dogrula?t=abc";
constexpr const char* kSentLink = "https://teslim.example/indir?t=eski";

// The defaults fit the rest of the fixtures: the date, venue and names are those of kFull, and the
// e-mail is the default sender of facts(). An unchanged job with an unchanged sender is therefore
// a sender on record. Change the address here and the rows that expect a proved sender turn into
// strangers.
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

// The score is set by the test itself, so thresholds and leads can be tried to a tenth of a point
// without running a search.
WeddingSearchResult hit(const Wedding& w, double score) { return WeddingSearchResult{w, score}; }

// What the scripted world answers.
struct World {
  // The defaults are the smooth path: the code is right, the link is live, the gate does not
  // refuse, the code is stored and the mail goes out. A row changes just the answer it is about,
  // which makes a new default here a change to many rows at once.
  bool code_right = true;
  // The answer to ReadJob. Left empty, the decision is told that there is no such job; it does not
  // fill itself from `hits`.
  std::optional<Wedding> stored;
  std::vector<WeddingSearchResult> hits;
  bool register_empty = false;
  // Either an address, or no address and the text the customer gets instead. Rows with the link
  // down use LiveLink{std::nullopt, kLinkInactiveText} and expect that text in the reply.
  LiveLink live{kLink, ""};
  // Empty means the gate allows. A text means it refuses, and that text comes back word for word
  // as the reply.
  std::optional<std::string> gate_refusal;
  std::optional<std::string> latest;
  CodeIssue code = CodeIssue::Stored;
  bool mail_ok = true;
  // Not the answer to a Need. drive() hands it over after the decision has already ended in
  // Finalize, and then only if that outcome asked to answer a failure itself.
  std::optional<std::string> finalize_error;
  bool code_alone_told = false;
  // Goes to the decision together with block_notice in the one answer to IssueCode, and has a
  // meaning beside CodeIssue::Blocked: the minutes are put into the wait message, the notice says
  // whether that message is to be sent now.
  std::int64_t block_minutes = 0;
  bool block_notice = false;
  // The answer to AskedBefore, whether this conversation was already sent the very question the
  // decision is about to send.
  bool asked_before = false;
  std::optional<SenderDelivery> sender_delivery;  // the sender's job with a sent link
  bool reminder_sent = false;
};

// `asked` and `needs` grow together, one entry per question, so needs[i] is the full request
// behind asked[i]. Rows compare the kinds as a list; single tests look into the needs for an
// address, a text or the contact flag.
struct Trace {
  std::vector<K> asked;
  Outcome out;
  std::vector<Need> needs;
};

// Plays the engine's part. decide() is called with the facts known so far and returns either a
// need or an outcome; a need is answered from the World by filling in its fact, and decide() is
// called again with the fuller facts. `f` is a copy, so one drive leaves nothing behind for the
// next. A new Need kind must get a case below, or its fact stays unset and the decision keeps
// asking.
Trace drive(Facts f, const World& w) {
  Trace r;
  // A bound, not an expected count: the longest paths in these tables ask six questions. A
  // decision that keeps asking for a fact it was already given fails the test here instead of
  // hanging it.
  for (int i = 0; i < 40; ++i) {
    Decision d = decide(f);
    if (!d.need) {
      // A failed finalisation is simulated here: the outcome is thrown away, the error becomes a
      // fact and the decision runs once more to choose the answer. The check on f.finalize_error
      // lets this happen once; without it a decision that ended in Finalize again would go round
      // until the bound.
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
    // Copied, because `d` and the need inside it are gone at the end of this turn of the loop.
    r.needs.push_back(n);
    switch (n.kind) {
      case K::ConfirmCode: f.code_confirmed = w.code_right; break;
      case K::ReadJob: f.job = w.stored; break;
      case K::Search:
        // One answer fills three facts. The text searched for is the message as it stands, so the
        // gaps a row expects can be worked out from its own text.
        f.search_text = f.text;
        f.hits = w.hits;
        f.sender_delivery = w.sender_delivery;
        break;
      case K::RegisterEmpty: f.register_empty = w.register_empty; break;
      // The one answer that is computed and not scripted: the real contact check runs on the
      // need's job with the row's channel and sender. A row therefore picks a proved sender or a
      // stranger through the addresses it uses, and a Contact need must carry its job, since it is
      // dereferenced here.
      case K::Contact: f.contact = verification::verify_contact(*n.job, f.channel, f.sender); break;
      case K::LiveLink: f.live_link = w.live; break;
      case K::Gate: f.gate_refusal = w.gate_refusal; break;
      case K::LatestLink: f.latest_link = w.latest; break;
      // Writes are answered with a plain acknowledgement. The place of the write in `asked` is
      // what the tests check, for example WriteVerified before Gate after a code, but Gate before
      // WriteVerified for a matched WhatsApp number.
      case K::WriteVerified: f.verified_written = true; break;
      case K::WriteConfirmed: f.confirmed_written = true; break;
      case K::IssueCode:
        // All three are set on each issue, also for Stored and Limited, where the rows leave the
        // block fields at zero and false.
        f.code = w.code;
        f.block_minutes = w.block_minutes;
        f.block_notice = w.block_notice;
        break;
      case K::CodeAloneTold: f.code_alone_told = w.code_alone_told; break;
      case K::MarkLinkPending: f.link_pending_marked = true; break;
      case K::SendCodeMail: f.code_mail_sent = w.mail_ok; break;
      case K::AskedBefore: f.asked_before = w.asked_before; break;
      case K::ReminderSent: f.reminder_sent = w.reminder_sent; break;
    }
  }
  // ADD_FAILURE marks the test as failed but does not leave it, so the unfinished trace is still
  // returned and the comparison of `asked` shows where the decision was going round.
  ADD_FAILURE() << "the decision never ended";
  return r;
}

// Builds what the engine would know before the first question. The defaults are an e-mail sender
// on record, a message without gaps and the wedding preset; state and job have none, because they
// are what the rows are about.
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
  // Taken from the real detectors, so a row only writes the message. \" 123456 \" gives a code and
  // no inline digits; \"Kodum 168840 teşekkürler\" gives no code but inline digits. The second is
  // looked for only when the first is absent, so the two are not both true.
  f.has_code = find_code(text).has_value();
  f.inline_digits = !f.has_code && has_six_digit_number(text);
  return f;
}

// The web form of a conversation of `channel` and `sender`, with the typed code. The phone
// typed beside it is no fact of the decision: it decides nothing.
Facts web_facts(S state, std::optional<std::string> job_id, const std::string& code,
                const std::string& sender = "musteri@example.com", const std::string& channel = "email") {
  // The message comes in on the channel \"web\", while the channel of the conversation it belongs
  // to is kept apart in conversation_channel. The decision needs both: the first for the form's
  // own wording, the second to say where a link that is still owed will arrive.
  Facts f = facts(state, std::move(job_id), code, "web", sender);
  // Overrides what facts() detected. The form has a field for the code, so what was typed there
  // counts as the code whatever it looks like, and the hint about a code inside a sentence has no
  // place.
  f.has_code = true;
  f.inline_digits = false;
  f.conversation_channel = channel;
  return f;
}

// Made once, at the first call, for the preset that facts() uses by default. Rows with another
// preset must build their expected text from that preset's own copy, as the architecture and
// real_estate rows do.
const customer_copy::CustomerCopy& copy() {
  static const auto c = customer_copy::customer_copy("wedding");
  return c;
}

// The question when there were hits: missing names count as a gap here, unlike in unnamed() below.
// `detail` is expected when the venues left over are the same but for letter case, `same_date`
// when the jobs left over share their day and the message has no gaps.
std::string clarify(const std::string& text, bool detail = false, bool same_date = false) {
  return copy().targeted_clarification_message(wedding::gate::analyze_search_gaps(text), detail, same_date);
}

// The question for a sender who named no couple: drawn from the text alone.
std::string unnamed(const std::string& text) {
  // Both flags stay false because there is no hit to draw them from; the result depends on the
  // message and on nothing in the register.
  return copy().targeted_clarification_message(wedding::gate::text_gaps_without_names(text), false, false);
}

// The expected text comes from the same function the decision should use, so these rows check that
// the right text was chosen with the right sender, address and failure flag. The wording itself is
// held by TheReplyAfterACode.
std::string otp_reply(const Wedding& j, const std::string& channel, const std::string& sender, bool failed) {
  return otp_reply_to_sender(copy(), j, channel, sender, j.email_primary, kLink, failed);
}

// Filled by position in the rows, so the order of the fields is part of every table below: a field
// put in the middle shifts the values after it. Rows stop early where the defaults fit.
struct Expect {
  std::vector<K> asked;
  Outcome::Kind kind = Outcome::Kind::Reply;
  // The write that comes with the outcome itself. Empty does not mean that the state stays: a step
  // may have written it on the way, so a sent code is reported as OTP_PENDING with nothing here.
  std::optional<StateWrite> write;
  std::string reply;
  S reported = S::Idle;
  // Read twice for a finalisation: it must equal the job reported and also the job to be
  // finalised.
  std::optional<std::string> reported_job;
  // Expected true where the sender is the address on record and has the code mail already, and
  // where the code mail failed for a WhatsApp sender. False where the code went to an address
  // other than the sender's.
  bool suppress = false;
  // Expected true after a confirmed code, where a failed finalisation must come back to the
  // decision for an answer, and false for a conversation that was verified before or by its
  // WhatsApp number.
  bool answer_failure = false;
};

struct Row {
  const char* name;
  Facts facts;
  World world;
  Expect want;
};

// Uses EXPECT throughout, so one run shows each field that is off, and the trace names the row,
// which a failure inside a loop would otherwise not tell.
void check(const Row& row) {
  SCOPED_TRACE(row.name);
  const Trace r = drive(row.facts, row.world);
  EXPECT_EQ(r.asked, row.want.asked);
  EXPECT_EQ(r.out.kind, row.want.kind);
  EXPECT_EQ(r.out.write, row.want.write);
  // Reply text and suppression are compared only for a reply, and the job to finalise only for the
  // other kind, so a row need not fill in fields that do not apply to its outcome.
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

// For conversations that already hold a job: it answers ReadJob, and the search still finds
// nothing.
World with_stored(const Wedding& w) {
  World x;
  x.stored = w;
  return x;
}

// For conversations that have yet to find their job. The order is kept as given, best score first
// in the tables here, and no job is stored for ReadJob.
World with_hits(std::vector<WeddingSearchResult> hits) {
  World x;
  x.hits = std::move(hits);
  return x;
}

// Each row starts in one state, with or without a job, and follows one path to its end. The list
// of questions is as much a part of the result as the reply: it shows, for instance, that a wrong
// code leads to no write and that a blocked conversation asks nothing at all.
TEST(EngineDecision, TheStateTableAndTheWaitingAndConfirmedConversations) {
  const Wedding j = job("J");
  // With the placeholder address there is nowhere to send a code, so the confirmed row with this
  // job must let go of it and fall back to IDLE without asking for a link or a code.
  const Wedding ph_email = job("J", "Grand Otel", std::string(ph::kEmail));
  // Only the phone is a placeholder here. The e-mail is real, so a code can still be sent and the
  // row goes the normal way.
  const Wedding ph_phone = job("J", "Grand Otel", "musteri@example.com", std::string(ph::kPhone));
  // Back to the search with the job taken off the conversation. Writing the state alone would
  // leave a stale job id behind for the next message.
  const StateWrite search_write{S::WeddingSearch, std::nullopt};
  World refused = with_stored(j);
  // A marker text: finding it in the reply proves that the gate's own words are passed on and not
  // replaced.
  refused.gate_refusal = "RET";
  World no_live = with_stored(j);
  no_live.live = LiveLink{std::nullopt, kLinkInactiveText};
  World linked = with_stored(j);
  // With a sent link on record the sender decides: the one on record is reminded of it and the
  // conversation becomes DELIVERED, while for the other sender LatestLink is not even asked and
  // the reply holds the page's link.
  linked.latest = kSentLink;
  World limited = with_stored(j);
  limited.code = CodeIssue::Limited;
  World mail_failed = with_stored(j);
  mail_failed.mail_ok = false;
  World empty_register;
  // No hits alone is not enough for the \"no records\" text. After an empty search the decision
  // asks RegisterEmpty, and only a register without jobs gives it; otherwise the customer is asked
  // for details.
  empty_register.register_empty = true;
  World wrong = with_stored(j);
  wrong.code_right = false;
  World fin_fails = with_stored(j);
  // This message is one that delivery_error_kind_of_message() puts under LinkUnreachable. That is
  // why the row expects MarkLinkPending and a promise that the link follows, and not an error
  // text.
  fin_fails.finalize_error = "Müşteri linki şu an ulaşılamıyor.";

  // Read a row as name, facts, world, then what is wanted: questions in order, kind, write, reply,
  // reported state and reported job. The last two describe the state after the steps taken, which
  // can differ from the state the row began in.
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
      // Proved, but no link can be issued now: owed, it follows; never a request to retry.
      {"right code, no link now", facts(S::OtpPending, "J", "123456"), fin_fails,
       {{K::ConfirmCode, K::WriteVerified, K::Gate, K::MarkLinkPending, K::ReadJob}, Outcome::Kind::Reply,
        std::nullopt, copy().link_follows_message(false, "email"), S::Verified, "J"}},
      // Six digits outside a waiting conversation are searched as text.
      {"code in WEDDING_SEARCH", facts(S::WeddingSearch, std::nullopt, "123456"), World{},
       {{K::Search, K::RegisterEmpty, K::AskedBefore}, Outcome::Kind::Reply, search_write, unnamed("123456"),
        S::WeddingSearch, std::nullopt}},
      // Rows of the state machine.
      {"WEDDING_SEARCH with a job", facts(S::WeddingSearch, "J"), empty_register,
       {{K::Search, K::RegisterEmpty}, Outcome::Kind::Reply, search_write, copy().no_records_message(),
        S::WeddingSearch, std::nullopt}},
      {"WEDDING_SEARCH without a job", facts(S::WeddingSearch, std::nullopt), World{},
       {{K::Search, K::RegisterEmpty, K::AskedBefore}, Outcome::Kind::Reply, search_write, unnamed(kFull),
        S::WeddingSearch, std::nullopt}},
      {"VERIFIED, gate allows", facts(S::Verified, "J"), World{},
       {{K::Gate}, Outcome::Kind::Finalize, std::nullopt, "", S::Verified, "J"}},
      {"VERIFIED, gate refuses", facts(S::Verified, "J"), refused,
       {{K::Gate}, Outcome::Kind::Reply, std::nullopt, "RET", S::Verified, "J"}},
      {"IDLE without a job", facts(S::Idle, std::nullopt), World{},
       {{K::Search, K::RegisterEmpty, K::AskedBefore}, Outcome::Kind::Reply, search_write, unnamed(kFull),
        S::WeddingSearch, std::nullopt}},
      {"OTP_PENDING without a job searches", facts(S::OtpPending, std::nullopt, "merhaba"), World{},
       {{K::Search, K::RegisterEmpty, K::AskedBefore}, Outcome::Kind::Reply, search_write, unnamed("merhaba"),
        S::WeddingSearch, std::nullopt}},
      {"IDLE with a job searches", facts(S::Idle, "J"), World{},
       {{K::Search, K::RegisterEmpty, K::AskedBefore}, Outcome::Kind::Reply, search_write, unnamed(kFull),
        S::WeddingSearch, std::nullopt}},
      {"CONTACT_VERIFY with a job searches", facts(S::ContactVerify, "J"), World{},
       {{K::Search, K::RegisterEmpty, K::AskedBefore}, Outcome::Kind::Reply, search_write, unnamed(kFull),
        S::WeddingSearch, std::nullopt}},
      // Without names to ask for, "not found" tells nothing a sender could not learn.
      {"IDLE without a job, architecture", facts(S::Idle, std::nullopt, kFull, "email", "musteri@example.com",
                                                 "architecture"),
       World{},
       {{K::Search, K::RegisterEmpty}, Outcome::Kind::Reply, search_write,
        customer_copy::customer_copy("architecture").not_found_message(), S::WeddingSearch, std::nullopt}},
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
        copy().details_to_confirm_message("Işık Stüdyo"), S::Idle, std::nullopt}},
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

// Covers how hits become one accepted job or a question. Acceptance needs a strong enough best
// score, a clear lead over the next hit and, for weddings, names in the message; what follows
// depends on how the job's contacts compare with the sender.
TEST(EngineDecision, TheSearchAndTheAcceptance) {
  const std::string names_missing = "15 Haziran Grand Otel";
  // The rows below rest on what these two texts contain. If the gap analysis ever reads them
  // differently, the test stops here with the cause, and not with a dozen rows that fail for a
  // reason they do not show.
  ASSERT_FALSE(wedding::gate::analyze_search_gaps(kFull).any());
  ASSERT_TRUE(wedding::gate::analyze_search_gaps(names_missing).missing_names);
  ASSERT_FALSE(wedding::gate::analyze_search_gaps(names_missing).missing_date);
  ASSERT_FALSE(wedding::gate::analyze_search_gaps(names_missing).missing_venue);

  // A and C share their venue and B has another, so the hits A, B, C give the venues X, Y, X. The
  // dates are equal in all of them, which is why same_date is expected once a message without gaps
  // is ambiguous.
  const Wedding a = job("A"), b = job("B", "Başka Salon"), c = job("C");
  // Same venue as A but for letter case. In the row 80, 79, 50 the third hit is 30 points behind
  // and drops out, leaving these two, and the question asks for more detail because the venue
  // cannot tell them apart.
  const Wedding a_case = job("A2", "GRAND OTEL");
  // Used on both sides of a limit: 59.9 is still a question, 60.0 is accepted.
  const Wedding ph_phone = job("P", "Grand Otel", "musteri@example.com", std::string(ph::kPhone));
  const Wedding ph_email = job("E", "Grand Otel", std::string(ph::kEmail));
  const StateWrite search_write{S::WeddingSearch, std::nullopt};
  // The full path of an accepted job that needs a code. The job is written to the conversation
  // before the contact is checked, so when a later step fails, such as no live link or too many
  // codes, the conversation is left at WEDDING_CONFIRMED with its job and the next message can go
  // on from there.
  const std::vector<K> accepted = {K::Search, K::WriteConfirmed, K::Contact, K::LiveLink, K::IssueCode,
                                   K::SendCodeMail};
  // A single hit of 80 has no rival, so the rows that use it depend on the sender, the gate and
  // the code and not on the scores.
  World wa_match = with_hits({hit(a, 80)});
  World wa_refused = wa_match;
  wa_refused.gate_refusal = "RET";

  // The lead is the best score minus the next. 80 and 55 give 25 and are accepted; 80 and 55.5
  // give 24.5 and are not. A lone hit can still be too weak, as the row with 45 shows, and a
  // strong one is still questioned when the message lacks names that the preset needs.
  const std::vector<Row> rows = {
      {"no jobs at all", facts(S::Idle, std::nullopt), [] { World w; w.register_empty = true; return w; }(),
       {{K::Search, K::RegisterEmpty}, Outcome::Kind::Reply, search_write, copy().no_records_message(),
        S::WeddingSearch, std::nullopt}},
      // A lead of exactly 25 takes the best hit; 24.5 is ambiguous.
      {"80 and 55", facts(S::Idle, std::nullopt), with_hits({hit(a, 80), hit(b, 55)}),
       {accepted, Outcome::Kind::Reply, std::nullopt, otp_reply(a, "email", "musteri@example.com", false),
        S::OtpPending, "A", true}},
      {"80 and 55.5", facts(S::Idle, std::nullopt), with_hits({hit(a, 80), hit(b, 55.5)}),
       {{K::Search, K::AskedBefore}, Outcome::Kind::Reply, search_write, clarify(kFull, false, true), S::WeddingSearch,
        std::nullopt}},
      {"neighbouring venues alike in letter case", facts(S::Idle, std::nullopt),
       with_hits({hit(a, 80), hit(a_case, 79), hit(b, 50)}),
       {{K::Search, K::AskedBefore}, Outcome::Kind::Reply, search_write, clarify(kFull, true, true), S::WeddingSearch,
        std::nullopt}},
      {"venues X, Y, X", facts(S::Idle, std::nullopt), with_hits({hit(a, 80), hit(b, 79), hit(c, 78)}),
       {{K::Search, K::AskedBefore}, Outcome::Kind::Reply, search_write, clarify(kFull, false, true), S::WeddingSearch,
        std::nullopt}},
      {"ambiguous with gaps", facts(S::Idle, std::nullopt, "merhaba"), with_hits({hit(a, 40), hit(b, 39)}),
       {{K::Search, K::AskedBefore}, Outcome::Kind::Reply, search_write, clarify("merhaba", false, false), S::WeddingSearch,
        std::nullopt}},
      {"weak match", facts(S::Idle, std::nullopt), with_hits({hit(a, 45)}),
       {{K::Search, K::AskedBefore}, Outcome::Kind::Reply, search_write, clarify(kFull), S::WeddingSearch, std::nullopt}},
      {"names missing for a wedding", facts(S::Idle, std::nullopt, names_missing), with_hits({hit(a, 80)}),
       {{K::Search, K::AskedBefore}, Outcome::Kind::Reply, search_write, clarify(names_missing), S::WeddingSearch, std::nullopt}},
      {"names not needed in real_estate",
       facts(S::Idle, std::nullopt, names_missing, "email", "musteri@example.com", "real_estate"),
       with_hits({hit(a, 80)}),
       {accepted, Outcome::Kind::Reply, std::nullopt,
        otp_reply_to_sender(customer_copy::customer_copy("real_estate"), a, "email", "musteri@example.com",
                            a.email_primary, kLink, false),
        S::OtpPending, "A", true}},
      {"placeholder phone at 59.9", facts(S::Idle, std::nullopt), with_hits({hit(ph_phone, 59.9)}),
       {{K::Search, K::AskedBefore}, Outcome::Kind::Reply, search_write, clarify(kFull), S::WeddingSearch, std::nullopt}},
      {"placeholder phone at 60.0", facts(S::Idle, std::nullopt), with_hits({hit(ph_phone, 60.0)}),
       {accepted, Outcome::Kind::Reply, std::nullopt, otp_reply(ph_phone, "email", "musteri@example.com", false),
        S::OtpPending, "P", true}},
      // Nothing to prove against: the claim stays on the row, nothing is sent or written on the job.
      {"placeholder e-mail accepted", facts(S::Idle, std::nullopt), with_hits({hit(ph_email, 80)}),
       {{K::Search}, Outcome::Kind::Reply, StateWrite{S::Idle, "E"},
        copy().details_to_confirm_message("Işık Stüdyo"), S::Idle, std::nullopt}},
      // A stranger's claim: the code goes to the job's address, the reply names none.
      // A sender not on record is told by mail that the code went to the address on record.
      {"accepted for another e-mail sender", facts(S::Idle, std::nullopt, kFull, "email", "baska@example.com"),
       wa_match,
       {accepted, Outcome::Kind::Reply, std::nullopt, otp_reply(a, "email", "baska@example.com", false),
        S::OtpPending, "A", false}},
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

// A question the conversation was already sent is not sent again word for word: the
// customer is told once that the studio will look, the conversation waits for the studio,
// and the same question while it waits answers nothing.
TEST(EngineDecision, AQuestionAlreadyAskedIsNotAskedAgain) {
  const Wedding a = job("A"), b = job("B", "Başka Salon");
  // The expected question for A and B: the same date, therefore the same day and month and the
  // same month, but different venues.
  const std::string question = copy().lookalike_question({true, true, false, true});
  const StateWrite review{S::StudioReview, std::nullopt};
  struct Case {
    const char* name;
    S state;
    // Set into the World as the answer to AskedBefore; the state alone does not decide whether a
    // question is a repeat.
    bool asked_before;
    Outcome::Kind kind;
    std::optional<StateWrite> write;
    std::string reply;
    S reported;
  };
  // The state and the answer work together. A repeat during the search moves the conversation to
  // the studio with one message; a repeat while the studio looks is Quiet, with no text but with
  // the state written again; a different question takes the conversation out of the studio's queue
  // and back to the search.
  const Case cases[] = {
      {"first time", S::Idle, false, Outcome::Kind::Reply, StateWrite{S::WeddingSearch, std::nullopt}, question,
       S::WeddingSearch},
      {"second time", S::WeddingSearch, true, Outcome::Kind::Reply, review, copy().studio_review_message(),
       S::StudioReview},
      {"while the studio looks", S::StudioReview, true, Outcome::Kind::Quiet, review, "", S::StudioReview},
      {"another question while the studio looks", S::StudioReview, false, Outcome::Kind::Reply,
       StateWrite{S::WeddingSearch, std::nullopt}, question, S::WeddingSearch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 80 and 70 are 10 points apart, less than the lead of 25, so neither job is taken and a
    // question is due in each case.
    World w = with_hits({hit(a, 80), hit(b, 70)});
    w.asked_before = c.asked_before;
    const Trace r = drive(facts(c.state, std::nullopt), w);
    // The same two steps in each state: a conversation waiting for the studio is searched like any
    // other, so new words can still find its job.
    EXPECT_EQ(r.asked, (std::vector<K>{K::Search, K::AskedBefore}));
    ASSERT_EQ(r.needs.size(), 2u);
    // The need carries the whole question, because being sent before is judged on the exact text
    // and not on its kind.
    EXPECT_EQ(r.needs[1].text, question);
    EXPECT_EQ(r.out.kind, c.kind);
    EXPECT_EQ(r.out.write, c.write);
    EXPECT_EQ(r.out.reply, c.reply);
    EXPECT_EQ(r.out.reported, c.reported);
    EXPECT_FALSE(r.out.reported_job);
  }
}

// Jobs that still fit alike get the question that says what they share; "Aynı tarihte"
// only when they share the date.
TEST(EngineDecision, TheQuestionBetweenLookAlikesTellsTheTruth) {
  // Varies only the date and the venue, the two things the question speaks about.
  auto at = [](const std::string& id, const std::string& date, const std::string& venue) {
    Wedding w = job(id, venue);
    w.date = date;
    return w;
  };
  struct Case {
    const char* name;
    std::vector<WeddingSearchResult> hits;
    // By position: the full date, the day and month, the venue, the month. The years are left out
    // of the second and the last, so 2026-06-14 and 2025-06-14 give false, true, and for the month
    // true.
    customer_copy::LookAlike alike;
  };
  // Venues are compared without regard to letter case, see \"Grand Otel\" and \"grand otel\". In
  // the last case the best score is 85 and the third 55, a gap of 30, so C is left out; were it
  // counted, its date in 2024 would turn same_date to false.
  const Case cases[] = {
      {"one date, two venues", {hit(at("A", "2025-06-14", "Grand Otel"), 85), hit(at("B", "2025-06-14", "Kır Evi"), 85)},
       {true, true, false, true}},
      {"one date, one venue", {hit(at("A", "2025-06-14", "Grand Otel"), 85), hit(at("B", "2025-06-14", "grand otel"), 85)},
       {true, true, true, true}},
      {"one day and month, two years",
       {hit(at("A", "2026-06-14", "Grand Otel"), 70), hit(at("B", "2025-06-14", "Grand Otel"), 70)},
       {false, true, true, true}},
      {"one venue, two days", {hit(at("A", "2025-06-14", "Grand Otel"), 60), hit(at("B", "2025-07-19", "Grand Otel"), 60)},
       {false, false, true, false}},
      {"one month", {hit(at("A", "2025-06-14", "Grand Otel"), 50), hit(at("B", "2025-06-21", "Kır Evi"), 50)},
       {false, false, false, true}},
      // A job a full lead behind does not take part.
      {"the third is a lead behind",
       {hit(at("A", "2025-06-14", "Grand Otel"), 85), hit(at("B", "2025-06-14", "Kır Evi"), 80),
        hit(at("C", "2024-03-02", "Kır Evi"), 55)},
       {true, true, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Trace r = drive(facts(S::Idle, std::nullopt), with_hits(c.hits));
    const std::string want = copy().lookalike_question(c.alike);
    EXPECT_EQ(r.out.reply, want);
    // Checked in both directions: the phrase must be there when the date is shared and must be
    // absent when it is not. The comparison above would not notice if the copy itself used the
    // phrase wrongly.
    EXPECT_EQ(r.out.reply.find("Aynı tarihte") != std::string::npos, c.alike.same_date);
  }
}

TEST(EngineDecision, TheCodeGoesToTheAddressOnRecordAndContactsAreNotUpdatedOnAcceptance) {
  const Wedding a = job("A");
  Trace r = drive(facts(S::Idle, std::nullopt, kFull, "email", "baska@example.com"), with_hits({hit(a, 80)}));
  // Without this an empty list of needs would let the loop below pass with nothing checked.
  ASSERT_FALSE(r.needs.empty());
  for (const auto& n : r.needs) {
    if (n.kind == K::SendCodeMail) {
      EXPECT_EQ(n.email, "musteri@example.com");
    }
    EXPECT_FALSE(n.update_contact);  // nothing a claimant says is written before proof
  }
  // After a confirmed chat code the contact update rides on the VERIFIED write.
  r = drive(facts(S::OtpPending, "A", "654321", "whatsapp", "+905559998877"), with_stored(a));
  // ConfirmCode, WriteVerified and Gate, in that order. ASSERT is needed since the lines below
  // index into the list.
  ASSERT_EQ(r.needs.size(), 3u);
  EXPECT_EQ(r.needs[1].kind, K::WriteVerified);
  // The code proves that the writer can read the mail on record, so the new number may now be
  // saved to the job. The web form is the exception and does not ask for it.
  EXPECT_TRUE(r.needs[1].update_contact);
  EXPECT_EQ(r.needs[1].job_id, std::optional<std::string>("A"));
}

TEST(EngineDecision, CodeDetection) {
  // The text is read line by line and the first line that fits wins. A line fits if it holds
  // exactly six ASCII digits, alone or after a form of \"kod\" or \"şifre\", with spaces and
  // punctuation around them. A further word, a second number or a seventh digit makes it ordinary
  // text.
  const std::vector<std::pair<const char*, std::optional<std::string>>> rows = {
      {"123456", "123456"},
      {"  004321 \n", "004321"},
      {"merhaba\r\n123456\r\nteşekkürler", "123456"},
      {"merhaba\n 123456 \nx", "123456"},
      {"ilk\n111111\n222222", "111111"},
      // The way people type a code.
      {"Kodum: 925359", "925359"},
      {"kod 925359", "925359"},
      {"KODUM: 925359", "925359"},
      {"Doğrulama kodu: 925359.", "925359"},
      {"DOĞRULAMA KODUNUZ — 925359!", "925359"},
      {"ŞİFRE 925359", "925359"},
      {"Şifre:925359", "925359"},
      {"«925359»", "925359"},
      {"(925359)", "925359"},
      {"selam\nKodum: 925359\nsevgiler", "925359"},
      // A number inside any other sentence is not a code.
      {"Kodum 168840 teşekkürler", std::nullopt},
      {"kodum 168840, teşekkürler", std::nullopt},
      {"Siparişim 168840", std::nullopt},
      {"kod 123456 654321", std::nullopt},
      {"kod", std::nullopt},
      {"KODLAR 925359", std::nullopt},
      {"kod 92535a", std::nullopt},
      {"kod 9253590", std::nullopt},
      {"12345", std::nullopt},
      {"1234567", std::nullopt},
      {"١٢٣٤٥٦", std::nullopt},          // Arabic-Indic digits
      {"１２３４５６", std::nullopt},      // full-width digits
      {"12 3456", std::nullopt},
      {"", std::nullopt},
      {"15 Haziran 2025 Grand Otel", std::nullopt},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(find_code(text), want) << text;
  // The looser test, for a number anywhere in the text. It needs a run of exactly six digits, so
  // neither the seven of 1688401 nor the five of 12345 count, and it is also true for a message
  // that is nothing but the code.
  EXPECT_TRUE(has_six_digit_number("Kodum 168840 teşekkürler"));
  EXPECT_TRUE(has_six_digit_number("168840"));
  EXPECT_FALSE(has_six_digit_number("1688401 ve 12345"));
  EXPECT_FALSE(has_six_digit_number("15 Haziran 2025"));
}

TEST(EngineDecision, ACodeInsideASentenceIsToldOnceToComeAlone) {
  const Wedding a = job("A");
  struct Case {
    const char* name;
    const char* text;
    bool told_before;
    std::string reply;
    std::vector<K> asked;
  };
  // The hint comes after the search for a sent link and before the live link is asked for, so a
  // sender who can be reminded of a link gets that first, and no live link is needed just to give
  // the hint. Without a six-digit number CodeAloneTold is not asked.
  const std::vector<Case> cases = {
      {"a code in a sentence", "Kodum 168840 teşekkürler", false, kCodeAloneText,
       {K::ReadJob, K::Contact, K::LatestLink, K::CodeAloneTold}},
      {"told before: the usual nudge", "Kodum 168840 teşekkürler", true,
       copy().otp_pending_customer_nudge("email", kLink),
       {K::ReadJob, K::Contact, K::LatestLink, K::CodeAloneTold, K::LiveLink}},
      {"no number: the usual nudge", "kodu bulamadım", false, copy().otp_pending_customer_nudge("email", kLink),
       {K::ReadJob, K::Contact, K::LatestLink, K::LiveLink}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w = with_stored(a);
    w.code_alone_told = c.told_before;
    const Trace r = drive(facts(S::OtpPending, "A", c.text), w);
    EXPECT_EQ(r.asked, c.asked);
    EXPECT_EQ(r.out.reply, c.reply);
    // The hint and the nudge leave the conversation as it was, still waiting for its code.
    EXPECT_FALSE(r.out.write.has_value());
    EXPECT_EQ(r.out.reported, S::OtpPending);
  }
  // A typed-out code is confirmed, not nudged.
  const Trace r = drive(facts(S::OtpPending, "A", "Kodum: 925359"), with_stored(a));
  // Guards the access to the first element in the next line.
  ASSERT_FALSE(r.asked.empty());
  EXPECT_EQ(r.asked[0], K::ConfirmCode);
}

TEST(EngineDecision, ABlockedSenderGetsNoCodeAndOneWaitMessage) {
  const Wedding a = job("A");
  // A lone strong hit, so the path reaches IssueCode, which is where the block shows itself.
  World w = with_hits({hit(a, 90)});
  w.code = CodeIssue::Blocked;
  w.block_minutes = 7;
  w.block_notice = true;
  Trace r = drive(facts(S::Idle, std::nullopt, kFull, "email", "baska@example.com"), w);
  EXPECT_EQ(r.out.kind, Outcome::Kind::Reply);
  // fmt::runtime is needed because the format comes from a constant that fmt cannot check while
  // compiling. The 7 is block_minutes, so the test also shows that the minutes reach the text.
  EXPECT_EQ(r.out.reply, fmt::format(fmt::runtime(kBlockWaitText), 7));
  // The job was already written to the conversation, but no code was stored, so it must not be
  // reported as waiting for one.
  EXPECT_EQ(r.out.reported, S::WeddingConfirmed);
  for (K k : r.asked) EXPECT_NE(k, K::SendCodeMail);
  // The same block again: nothing is answered.
  w.block_notice = false;
  r = drive(facts(S::Idle, std::nullopt, kFull, "email", "baska@example.com"), w);
  // Silent is the outcome without any answer. It differs from Quiet, which the repeated question
  // gives along with a state write.
  EXPECT_EQ(r.out.kind, Outcome::Kind::Silent);
  EXPECT_TRUE(r.out.reply.empty());
  for (K k : r.asked) EXPECT_NE(k, K::SendCodeMail);
}

// The form shares the chat's path for a code: confirm, write verified, ask the gate, finalise.
// What differs is the wording of a refused code, the contact update that is left out, and a
// conversation without a job, which is answered and not searched.
TEST(EngineDecision, TheWebFormFollowsTheChatsRule) {
  const Wedding a = job("A");
  struct Case {
    const char* name;
    Facts facts;
    World world;
    std::vector<K> asked;
    Outcome::Kind kind;
    std::string reply;
    std::optional<StateWrite> write;
  };
  World refused = with_stored(a);
  refused.gate_refusal = "reddedildi";
  World wrong = with_stored(a);
  wrong.code_right = false;
  World failing = with_stored(a);
  // An error of no special kind: it is told to the customer as it is and no link is marked as
  // owed.
  failing.finalize_error = "disk dolu";
  World link_down = with_stored(a);
  link_down.finalize_error = "Müşteri linki şu an ulaşılamıyor.";
  World no_files = with_stored(a);
  // Counts as owed like an unreachable link: the customer has proved the claim, so the link
  // follows once there is something to send.
  no_files.finalize_error = "Düğün klasöründe gönderilecek dosya bulunamadı.";
  // In the rows with a link owed, MarkLinkPending comes before ReadJob, so the debt is noted
  // before the reply is put together. The job is then read to see whether the sender is on record:
  // if so the reply names the conversation's channel, and for the WhatsApp number that is not on
  // the job the channel is left empty.
  const std::vector<Case> cases = {
      {"right code", web_facts(S::OtpPending, "A", "123456"), with_stored(a),
       {K::ConfirmCode, K::WriteVerified, K::Gate}, Outcome::Kind::Finalize, "", std::nullopt},
      {"wrong code", web_facts(S::OtpPending, "A", "123456"), wrong, {K::ConfirmCode}, Outcome::Kind::Reply,
       kWebCodeRefusedText, std::nullopt},
      {"gate refusal goes back to the search as in the chat", web_facts(S::OtpPending, "A", "123456"), refused,
       {K::ConfirmCode, K::WriteVerified, K::Gate}, Outcome::Kind::Reply, "reddedildi",
       StateWrite{S::WeddingSearch, std::nullopt}},
      {"a failed finalisation is answered", web_facts(S::OtpPending, "A", "123456"), failing,
       {K::ConfirmCode, K::WriteVerified, K::Gate}, Outcome::Kind::Reply, friendly_delivery_error("disk dolu", copy()),
       std::nullopt},
      {"no link now: owed, it follows to the address on record", web_facts(S::OtpPending, "A", "123456"), link_down,
       {K::ConfirmCode, K::WriteVerified, K::Gate, K::MarkLinkPending, K::ReadJob}, Outcome::Kind::Reply,
       copy().link_follows_message(true, "email"), std::nullopt},
      {"no link now, a WhatsApp sender not on record: to the record only",
       web_facts(S::OtpPending, "A", "123456", "+905559998877", "whatsapp"), link_down,
       {K::ConfirmCode, K::WriteVerified, K::Gate, K::MarkLinkPending, K::ReadJob}, Outcome::Kind::Reply,
       copy().link_follows_message(true, ""), std::nullopt},
      {"no files yet: owed too", web_facts(S::OtpPending, "A", "123456"), no_files,
       {K::ConfirmCode, K::WriteVerified, K::Gate, K::MarkLinkPending, K::ReadJob}, Outcome::Kind::Reply,
       copy().link_follows_message(true, "email"), std::nullopt},
      {"no job", web_facts(S::OtpPending, std::nullopt, "123456"), World{}, {K::ConfirmCode}, Outcome::Kind::Reply,
       copy().project_info_not_found_error(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Trace r = drive(c.facts, c.world);
    EXPECT_EQ(r.asked, c.asked);
    EXPECT_EQ(r.out.kind, c.kind);
    // A finalisation has no reply to compare, so its job is checked instead.
    if (c.kind == Outcome::Kind::Reply) {
      EXPECT_EQ(r.out.reply, c.reply);
    } else {
      EXPECT_EQ(r.out.finalize_job, "A");
    }
    EXPECT_EQ(r.out.write, c.write);
    for (const auto& n : r.needs) {
      if (n.kind == K::WriteVerified) {
        EXPECT_FALSE(n.update_contact);  // the page writes nothing onto the job
      }
    }
  }
}

TEST(EngineDecision, AChatCodeConfirmedWithoutALinkIsOwedItsLink) {
  const Wedding a = job("A");
  World link_down = with_stored(a);
  link_down.finalize_error = "Müşteri linki şu an ulaşılamıyor.";
  struct Row {
    const char* channel;
    const char* sender;
    std::string reply;
  };
  // Both senders are on record with job A, by its e-mail and by its phone, and so each is told
  // that the link follows on the channel they wrote from.
  const std::vector<Row> rows = {
      {"email", "musteri@example.com", copy().link_follows_message(false, "email")},
      {"whatsapp", "+905321234567", copy().link_follows_message(false, "whatsapp")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.channel);
    const Trace r = drive(facts(S::OtpPending, "A", "123456", row.channel, row.sender), link_down);
    EXPECT_EQ(r.out.kind, Outcome::Kind::Reply);
    EXPECT_EQ(r.out.reply, row.reply);
    EXPECT_EQ(r.out.reported, S::Verified);
    // Looks for the step anywhere in the list; the exact order is already held by the state table.
    EXPECT_NE(std::find(r.asked.begin(), r.asked.end(), K::MarkLinkPending), r.asked.end());
  }
  // Any other failure is still told as one.
  World failing = with_stored(a);
  // The same path with another error must not mark a link as owed, or the customer would wait for
  // one that no retry of this kind promised.
  failing.finalize_error = "disk dolu";
  const Trace r = drive(facts(S::OtpPending, "A", "123456"), failing);
  EXPECT_EQ(r.out.reply, friendly_delivery_error("disk dolu", copy()));
  EXPECT_EQ(std::find(r.asked.begin(), r.asked.end(), K::MarkLinkPending), r.asked.end());
}

TEST(EngineDecision, NeverFinalisesWithoutAJob) {
  const Wedding a = job("A");
  // A verified conversation without a job, and a confirmed chat code without one: searched anew.
  for (S st : {S::Verified, S::OtpPending}) {
    // Names the state in a failure, since both turns of the loop run the same checks.
    SCOPED_TRACE(verification::session_state_str(st));
    World w = with_hits({hit(a, 90)});
    // Each state gets the text that leads to its finalising path: the waiting one a code, which
    // the World confirms by default, the verified one a plain message. With no job id both must
    // end up in the search.
    const Trace r = drive(facts(st, std::nullopt, st == S::OtpPending ? "123456" : kFull), w);
    EXPECT_NE(r.out.kind, Outcome::Kind::Finalize);
    EXPECT_NE(std::find(r.asked.begin(), r.asked.end(), K::Search), r.asked.end());
  }
}

TEST(EngineDecision, DeliveryFailureTexts) {
  // The text is chosen from the message, and letter case matters: \"bulunamadı\" in small letters
  // gives the hint to search again, \"BULUNAMADI\" the general text. A missing file must be
  // recognised before the general \"bulunamadı\", since \"Dosya bulunamadı\" contains both. The
  // general text keeps the message, while the two texts from the copy replace it.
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

// Each kind of finalisation failure is answered with the text its message used to pick.
TEST(EngineDecision, DeliveryFailureTextsByKind) {
  using EK = support::ErrorKind;
  // The link row carries extra advice after its first sentence and the first NotFound row a detail
  // in brackets, so recognising a kind must work on a part of the message and not on the whole.
  const struct {
    EK kind;
    std::string message;
  } rows[] = {
      {EK::LinkUnreachable, "Müşteri linki şu an ulaşılamıyor. İnternet bağlantınızı kontrol edin; Cloudflare tüneli kurun."},
      {EK::FilesMissing, "Düğün klasöründe gönderilecek dosya bulunamadı."},
      {EK::NotFound, "Kayıt bulunamadı; silinmiş olabilir (Query returned no rows)"},
      {EK::NotFound, "Sistemde size ait düğün bulunamadı."},
      {EK::Unclassified, "Müşteri bağlantısı kapalı."},
      {EK::Unclassified, "disk dolu"},
  };
  for (const auto& r : rows) {
    // Ties the two ways together: the kind read from a message must be the one listed, and the
    // text chosen by kind must equal the text chosen by message. A new kind with its own text
    // needs both sides changed.
    EXPECT_EQ(delivery_error_kind_of_message(r.message), r.kind) << r.message;
    EXPECT_EQ(friendly_delivery_error(r.kind, r.message, copy()), friendly_delivery_error(r.message, copy()))
        << r.message;
  }
  // The kind decides, not the words: a file name that happens to say "bulunamadı" is not a
  // missing record.
  EXPECT_EQ(friendly_delivery_error(EK::Unclassified, "Dosya okunamadı: /d/bulunamadı.jpg", copy()),
            "Teslimat sırasında bir hata oluştu: Dosya okunamadı: /d/bulunamadı.jpg");
  // The message is a mere \"x\", so the text can have come only from the kind.
  EXPECT_EQ(friendly_delivery_error(EK::FilesMissing, "x", copy()), copy().empty_folder_after_verify());
  // The mail and AI kinds mean nothing to a delivery: the general text.
  for (EK k : {EK::RecipientRejected, EK::MailServerUnreachable, EK::RateLimited})
    EXPECT_EQ(friendly_delivery_error(k, "x", copy()), "Teslimat sırasında bir hata oluştu: x");
}

TEST(EngineDecision, TheReplyAfterACode) {
  const Wedding a = job("A");
  // Written out in full, unlike the expected replies in the tables, so a change of wording shows
  // up here. It speaks of the address on record without giving it.
  const std::string to_record =
      "Güvenlik için doğrulama kodu, bu kayıtta bulunan e-posta adresine gönderildi; yazdığınız adrese veya numaraya "
      "gönderilmedi. Kod, o adrese gelen «Vellano — dosya teslimi doğrulama kodu» e-postasındadır; kodu ve kayıtlı "
      "telefon numarasını doğrulama sayfasına girin.";
  const std::string stranger = otp_reply_to_sender(copy(), a, "email", "baska@example.com", a.email_primary, kLink, false);
  EXPECT_EQ(stranger, to_record);
  EXPECT_EQ(stranger.find("musteri@example.com"), std::string::npos);
  EXPECT_EQ(stranger.find("Ayşe"), std::string::npos);  // a stranger does not learn whose job it is
  // Capitals and a space at the end do not make a stranger: the address is compared after these
  // are evened out. The owner gets the job's details, but even here the address is shown partly
  // hidden.
  const std::string own = otp_reply_to_sender(copy(), a, "email", "Musteri@Example.com ", a.email_primary, kLink, false);
  EXPECT_EQ(own, copy().otp_sent_message(a, customer_copy::partly_hidden_address(a.email_primary)) +
                     "\n\n«Vellano — dosya teslimi doğrulama kodu» e-postası kayıtlı adresinize gönderildi. Bağlantıyı "
                     "e-postadan açın; kodu bu sohbete yazmanız gerekmez.");
  // With the mail failed, the reply says so and leaves out the page's address, although kLink is
  // passed in: there is no code yet to type there.
  EXPECT_EQ(otp_reply_to_sender(copy(), a, "whatsapp", "+905559998877", a.email_primary, kLink, true),
            to_record + "\n\nE-posta şu an gönderilemedi (stüdyo SMTP ayarı).\n\nBağlantı hazır olduğunda e-posta ile "
                        "de iletilecektir.");
  // With the mail sent, a WhatsApp sender also gets the page's address. The e-mail stranger above,
  // with the same arguments otherwise, does not.
  EXPECT_EQ(otp_reply_to_sender(copy(), a, "whatsapp", "+905559998877", a.email_primary, kLink, false),
            to_record + "\n\nDoğrulama sayfası:\n" + std::string(kLink) +
                "\n\nBu sayfada e-postanıza gelen 6 haneli kodu ve kayıtlı telefon numaranızı girin.");
  // Both nudges name the code mail by its subject.
  for (const char* ch : {"email", "whatsapp"})
    EXPECT_NE(copy().otp_pending_customer_nudge(ch, kLink).find("«Vellano — dosya teslimi doğrulama kodu»"),
              std::string::npos)
        << ch;
}

}  // namespace
}  // namespace vellano::mail::decision
