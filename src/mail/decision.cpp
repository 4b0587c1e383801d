#include "mail/decision.h"

#include <algorithm>

#include <fmt/format.h>

#include "support/lines.h"
#include "turkish/text.h"
#include "wedding/gate.h"
#include "wedding/placeholders.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace vellano::mail::decision {

namespace {

using verification::ContactCheck;
namespace ph = wedding::placeholders;

bool six_ascii_digits(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Punctuation that may stand around a code: every ASCII punctuation mark and the usual
// typographic ones.
constexpr std::string_view kWidePunctuation[] = {"«", "»", "“", "”", "„", "‘", "’", "…", "–", "—", "•", "·", "¿", "¡"};

bool ascii_punct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// The words a customer writes around a code.
bool code_word(std::string_view piece) {
  static const char* const kWords[] = {"kod", "kodu", "kodum", "kodunuz", "doğrulama", "şifre"};
  const std::string lower = turkish::lowercase(piece);
  for (const char* w : kWords)
    if (lower == w) return true;
  return false;
}

// The code of one line: exactly one six-digit number, everything else white space,
// punctuation or a code word.
std::optional<std::string> code_of_line(std::string_view line) {
  std::optional<std::string> code;
  bool ok = true;
  auto take = [&](std::string_view piece) {
    if (piece.empty() || !ok) return;
    if (six_ascii_digits(piece)) {
      if (code) ok = false;
      code = std::string(piece);
    } else if (!code_word(piece)) {
      ok = false;
    }
  };
  for (std::string_view word : turkish::split_words(line)) {
    std::size_t start = 0, i = 0;
    while (i < word.size()) {
      std::size_t len = 0;
      if (ascii_punct(word[i])) {
        len = 1;
      } else {
        for (std::string_view p : kWidePunctuation)
          if (word.substr(i, p.size()) == p) len = p.size();
      }
      if (len) {
        take(word.substr(start, i - start));
        i += len;
        start = i;
      } else {
        ++i;
      }
    }
    take(word.substr(start));
  }
  if (!ok) return std::nullopt;
  return code;
}

Decision ask(Need::Kind kind) { return Decision{Need{kind, {}, {}, {}, {}, false, false, {}}, {}}; }

Decision ask_for(Need::Kind kind, const std::optional<std::string>& job_id) {
  Decision d = ask(kind);
  d.need->job_id = job_id;
  return d;
}

Decision ask_contact(const wedding::Wedding& job) {
  Decision d = ask(Need::Kind::Contact);
  d.need->job = job;
  return d;
}

Decision reply(std::string text, std::optional<StateWrite> write, SessionState reported,
               std::optional<std::string> reported_job) {
  Decision d;
  d.outcome.kind = Outcome::Kind::Reply;
  d.outcome.write = std::move(write);
  d.outcome.reply = std::move(text);
  d.outcome.reported = reported;
  d.outcome.reported_job = std::move(reported_job);
  return d;
}

Decision silent(SessionState reported, std::optional<std::string> reported_job) {
  Decision d;
  d.outcome.kind = Outcome::Kind::Silent;
  d.outcome.reported = reported;
  d.outcome.reported_job = std::move(reported_job);
  return d;
}

Decision finalize(const std::string& job_id, bool answer_failure) {
  Decision d;
  d.outcome.kind = Outcome::Kind::Finalize;
  d.outcome.finalize_job = job_id;
  d.outcome.answer_failure = answer_failure;
  d.outcome.reported = SessionState::Verified;
  d.outcome.reported_job = job_id;
  return d;
}

Decision search_answer(std::string text) {
  return reply(std::move(text), StateWrite{SessionState::WeddingSearch, std::nullopt}, SessionState::WeddingSearch,
               std::nullopt);
}

// Issuing a code to the job's address on record (never to the sender's own claim); while
// no code goes out the conversation stays "WEDDING_CONFIRMED", or, for a code issued
// again, "OTP_PENDING" with its earlier code. On the web form (only a code that had run
// out gets a fresh one there) the answer is the page's text.
Decision issue_code(const Facts& f, const customer_copy::CustomerCopy& copy, const wedding::Wedding& job,
                    Renewal renewal = Renewal::None) {
  const bool web = f.channel == "web";
  const SessionState unchanged = renewal == Renewal::None ? SessionState::WeddingConfirmed : SessionState::OtpPending;
  if (!f.live_link) return ask(Need::Kind::LiveLink);
  if (!f.live_link->link) return reply(f.live_link->text, std::nullopt, unchanged, job.id);
  if (f.code == CodeIssue::NotYet) {
    Decision d = ask_for(Need::Kind::IssueCode, job.id);
    d.need->renewal = renewal;
    return d;
  }
  if (f.code == CodeIssue::Limited) return reply(verification::kOtpLimitText, std::nullopt, unchanged, job.id);
  if (f.code == CodeIssue::FreshLimited)
    return reply(fmt::format(fmt::runtime(kFreshCodeLimitText), std::max<std::int64_t>(f.fresh_minutes, 1)),
                 std::nullopt, unchanged, job.id);
  if (f.code == CodeIssue::Blocked) {
    if (web) return reply(kWebCodeRefusedText, std::nullopt, unchanged, job.id);
    // Told once per block; the mails after it are stored and left unanswered.
    if (!f.block_notice) return silent(unchanged, job.id);
    return reply(fmt::format(fmt::runtime(kBlockWaitText), std::max<std::int64_t>(f.block_minutes, 1)), std::nullopt,
                 unchanged, job.id);
  }
  const bool listed = f.contact && f.contact->matched;
  if (!f.code_mail_sent) {
    Decision d = ask_for(Need::Kind::SendCodeMail, job.id);
    d.need->email = job.email_primary;
    d.need->link = *f.live_link->link;
    d.need->unlisted_sender = !listed;
    d.need->renewal = renewal;
    return d;
  }
  const bool failed = !*f.code_mail_sent;
  const std::string& link = *f.live_link->link;
  std::string text;
  if (web)
    text = failed ? kWebFreshCodeFailedText : kWebCodeExpiredText;
  else if (renewal == Renewal::None)
    text = otp_reply_to_sender(copy, job, f.channel, f.sender, job.email_primary, link, failed);
  else
    text = fresh_code_reply(copy, job, f.channel, f.sender, job.email_primary, link, failed, renewal);
  Decision d = reply(std::move(text), std::nullopt, SessionState::OtpPending, job.id);
  // The code e-mail is the whole answer only to the mailbox it went to; any other e-mail
  // sender (a stranger, or the spouse at the job's second address) is mailed where it went.
  d.outcome.suppress_email = failed || (f.channel == "email" && same_mailbox(f.sender, job.email_primary));
  return d;
}

// A fresh code for the conversation's job, to the job's address on record.
Decision fresh_code(const Facts& f, const customer_copy::CustomerCopy& copy, Renewal renewal) {
  if (!f.job) return ask(Need::Kind::ReadJob);
  if (!f.contact) return ask_contact(*f.job);
  return issue_code(f, copy, *f.job, renewal);
}

// A WhatsApp sender whose number matched: the gate decides at once.
Decision matched_number(const Facts& f, const wedding::Wedding& job) {
  if (!f.gate_refusal) return ask_for(Need::Kind::Gate, job.id);
  if (*f.gate_refusal)
    return reply(**f.gate_refusal, StateWrite{SessionState::WeddingSearch, std::nullopt}, SessionState::WeddingSearch,
                 std::nullopt);
  if (!f.verified_written) return ask_for(Need::Kind::WriteVerified, job.id);
  return finalize(job.id, false);
}

// Whether the check stands for "prove it with a code to the address on record": every
// outcome that is not a match on WhatsApp, and also a WhatsApp sender of a job with a real
// address whose phone is still the placeholder.
bool code_needed(const Facts& f, const wedding::Wedding& job, const ContactCheck& c) {
  if (c.no_contact) return !ph::is_placeholder_email(job.email_primary);
  return !(f.channel == "whatsapp" && c.matched);
}

Decision accept(const Facts& f, const customer_copy::CustomerCopy& copy, const wedding::Wedding& job) {
  // Nothing to prove against, and a sender never fills the job's contact: the conversation
  // keeps the job for the studio, who checks the sender and writes back; no code, no link.
  if (ph::is_placeholder_email(job.email_primary))
    return reply(copy.details_to_confirm_message(f.studio_name), StateWrite{SessionState::Idle, job.id},
                 SessionState::Idle, std::nullopt);
  if (!f.confirmed_written) return ask_for(Need::Kind::WriteConfirmed, job.id);
  if (!f.contact) return ask_contact(job);
  if (!code_needed(f, job, *f.contact)) return matched_number(f, job);
  return issue_code(f, copy, job);
}

bool is_placeholder_job(const wedding::Wedding& job) {
  return ph::is_placeholder_email(job.email_primary) || ph::is_placeholder_phone(job.phone_primary);
}

// What the jobs within the lead of the best one share.
customer_copy::LookAlike lookalike_of(const std::vector<wedding::WeddingSearchResult>& hits) {
  customer_copy::LookAlike alike{true, true, true, true};
  const auto& first = hits.front().wedding;
  const std::string first_venue = turkish::unicode_lowercase(turkish::trim_unicode_space(first.venue));
  auto month_day = [](const std::string& date) { return date.size() == 10 ? date.substr(5) : date; };
  auto month = [](const std::string& date) { return date.size() == 10 ? date.substr(5, 2) : date; };
  for (const auto& h : hits) {
    if (hits.front().score - h.score >= wedding::gate::kClearMarginPoints) break;
    const auto& w = h.wedding;
    if (w.date != first.date) alike.same_date = false;
    if (month_day(w.date) != month_day(first.date)) alike.same_day_month = false;
    if (month(w.date) != month(first.date)) alike.same_month = false;
    if (turkish::unicode_lowercase(turkish::trim_unicode_space(w.venue)) != first_venue) alike.same_venue = false;
  }
  if (first.date.empty()) alike.same_date = alike.same_day_month = alike.same_month = false;
  if (first_venue.empty()) alike.same_venue = false;
  return alike;
}

// A question of the search. One the conversation was already sent is not sent again word
// for word: the customer is told once that the studio will look at the conversation, which
// waits for the studio from then on; while it waits, the same question again answers
// nothing.
Decision question(const Facts& f, const customer_copy::CustomerCopy& copy, std::string text) {
  if (!f.asked_before) {
    Decision d = ask(Need::Kind::AskedBefore);
    d.need->text = std::move(text);
    return d;
  }
  if (!*f.asked_before) return search_answer(std::move(text));
  const StateWrite write{SessionState::StudioReview, std::nullopt};
  if (f.state == SessionState::StudioReview) {
    Decision d;
    d.outcome.kind = Outcome::Kind::Quiet;
    d.outcome.write = write;
    d.outcome.reported = SessionState::StudioReview;
    return d;
  }
  return reply(copy.studio_review_message(), write, SessionState::StudioReview, std::nullopt);
}

// Whether the sender is one of the job's own e-mail addresses or phone numbers.
bool on_record(const Facts& f, const wedding::Wedding& job) {
  return verification::verify_contact(job, f.channel, f.sender).matched;
}

// The question for a sender who has not named the couple of any job that fits, under a
// preset that asks for names. It is drawn from the text alone, so it reads the same
// whether a job exists on that day or at that venue or not: it asks for the names and
// for whatever else the text lacks.
Decision question_without_names(const Facts& f, const customer_copy::CustomerCopy& copy) {
  return question(f, copy, copy.targeted_clarification_message(wedding::gate::text_gaps_without_names(*f.search_text),
                                                               false, false));
}

Decision run_search(const Facts& f, const customer_copy::CustomerCopy& copy) {
  if (!f.hits || !f.search_text) return ask(Need::Kind::Search);
  const auto& hits = *f.hits;
  const std::string& st = *f.search_text;
  const bool names_asked = wedding::gate::preset_asks_for_names(f.preset);
  if (hits.empty()) {
    if (!f.register_empty) return ask(Need::Kind::RegisterEmpty);
    if (*f.register_empty) return search_answer(copy.no_records_message());
    // "Not found" would tell a stranger that no job is on that day at that venue.
    if (names_asked) return question_without_names(f, copy);
    return search_answer(copy.not_found_message());
  }
  // The jobs within the lead of the best one: until the sender names the couple of one of
  // them, or writes from one of their addresses, nothing is said of them.
  if (names_asked) {
    bool known = false;
    for (const auto& h : hits) {
      if (known || hits.front().score - h.score >= wedding::gate::kClearMarginPoints) break;
      known = on_record(f, h.wedding) || wedding::gate::names_couple_of(st, h.wedding);
    }
    if (!known) return question_without_names(f, copy);
  }
  if (hits.size() > 1 && hits[0].score - hits[1].score < wedding::gate::kClearMarginPoints) {
    // The text lacks a detail: ask for it. It has them all: say what the jobs that fit
    // share, and ask for what tells them apart.
    const wedding::gate::SearchGaps text_gaps = wedding::gate::analyze_search_gaps(st);
    if (!text_gaps.any()) return question(f, copy, copy.lookalike_question(lookalike_of(hits)));
    bool neighbours_alike = false;
    for (std::size_t i = 0; i + 1 < hits.size(); ++i)
      if (turkish::unicode_lowercase(hits[i].wedding.venue) == turkish::unicode_lowercase(hits[i + 1].wedding.venue))
        neighbours_alike = true;
    return question(f, copy, copy.targeted_clarification_message(text_gaps, neighbours_alike, false));
  }
  const auto& best = hits.front();
  // The details are judged for the job found: a name of its couple, its venue, its date.
  const wedding::gate::SearchGaps gaps = wedding::gate::gaps_for_job(st, best.wedding, f.preset, on_record(f, best.wedding));
  if (!wedding::gate::is_strong_enough_match(f.text, st, best.score))
    return question(f, copy, copy.targeted_clarification_message(gaps, false, false));
  if (wedding::gate::lacks_required_details(gaps, f.preset))
    return question(f, copy, copy.targeted_clarification_message(gaps, false, false));
  if (is_placeholder_job(best.wedding) && best.score < kPlaceholderJobScore)
    return question(f, copy, copy.targeted_clarification_message(gaps, false, false));
  return accept(f, copy, best.wedding);
}

// Whether a decision of the search is one of its answers that take no job (no hit, a
// question, the studio's review), or a step that comes right before one.
bool takes_no_job(const Decision& d) {
  if (d.need) return d.need->kind == Need::Kind::RegisterEmpty || d.need->kind == Need::Kind::AskedBefore;
  if (d.outcome.kind != Outcome::Kind::Reply && d.outcome.kind != Outcome::Kind::Quiet) return false;
  return d.outcome.write && !d.outcome.write->job_id &&
         (d.outcome.write->state == SessionState::WeddingSearch || d.outcome.write->state == SessionState::StudioReview);
}

// The search, for a sender who may have had a link already: when it takes no job and the
// sender is one of the addresses or numbers of a job whose link went out, the sender gets
// that link's reminder instead of a question or "not found", once per conversation, and
// the conversation waits for the studio with that job, so the studio sees the message.
Decision search(const Facts& f, const customer_copy::CustomerCopy& copy) {
  Decision d = run_search(f, copy);
  // A job accepted (its gate may still refuse it) is a request for that job.
  if (f.confirmed_written || !takes_no_job(d) || !f.sender_delivery) return d;
  const SenderDelivery& sent = *f.sender_delivery;
  std::string text = copy.studio_delivery_link_reminder(sent.link, f.studio_name);
  if (!f.reminder_sent) {
    Decision r = ask(Need::Kind::ReminderSent);
    r.need->text = std::move(text);
    return r;
  }
  const StateWrite write{SessionState::StudioReview, sent.job_id};
  if (*f.reminder_sent) {
    Decision q;
    q.outcome.kind = Outcome::Kind::Quiet;
    q.outcome.write = write;
    q.outcome.reported = SessionState::StudioReview;
    q.outcome.reported_job = sent.job_id;
    return q;
  }
  return reply(std::move(text), write, SessionState::StudioReview, sent.job_id);
}

// The waiting conversation, and a closed one met by a step that read it before it closed
// (then nothing is written).
Decision waiting(const Facts& f, const customer_copy::CustomerCopy& copy, bool closed) {
  const SessionState reported = f.state;
  if (f.job_id) {
    if (!f.job) return ask(Need::Kind::ReadJob);
    // The job's link goes only to a sender proved to be the customer.
    if (!f.contact) return ask_contact(*f.job);
    if (f.contact->matched) {
      if (!f.latest_link) return ask_for(Need::Kind::LatestLink, f.job_id);
      if (*f.latest_link)
        return reply(copy.studio_delivery_link_reminder(**f.latest_link, f.studio_name),
                     closed ? std::nullopt : std::optional(StateWrite{SessionState::Delivered, f.job_id}),
                     closed ? reported : SessionState::Delivered, f.job_id);
    }
  }
  if (!closed && f.job_id && asks_for_new_code(f.text)) return fresh_code(f, copy, Renewal::Asked);
  if (f.inline_digits && !closed) {
    if (!f.code_alone_told) return ask(Need::Kind::CodeAloneTold);
    if (!*f.code_alone_told) return reply(kCodeAloneText, std::nullopt, reported, f.job_id);
  }
  if (!f.live_link) return ask(Need::Kind::LiveLink);
  if (f.live_link->link)
    return reply(copy.otp_pending_customer_nudge(f.channel, *f.live_link->link), std::nullopt, reported, f.job_id);
  return reply(fmt::format(fmt::runtime(kWaitingLinkDownText), f.live_link->text), std::nullopt, reported, f.job_id);
}

Decision confirmed(const Facts& f, const customer_copy::CustomerCopy& copy) {
  if (!f.job) return ask(Need::Kind::ReadJob);
  const auto& job = *f.job;
  if (!f.contact) return ask_contact(job);
  const ContactCheck& c = *f.contact;
  if (c.no_contact && ph::is_placeholder_email(job.email_primary))
    return reply(copy.details_to_confirm_message(f.studio_name), StateWrite{SessionState::Idle, std::nullopt},
                 SessionState::Idle, std::nullopt);
  if (code_needed(f, job, c) && (c.needs_otp || c.no_contact)) return issue_code(f, copy, job);
  if (c.matched) return matched_number(f, job);
  return search(f, copy);
}

// A confirmed code, in the chat or on the web form: one rule for both.
Decision code_answer(const Facts& f, const customer_copy::CustomerCopy& copy) {
  const bool web = f.channel == "web";
  if (!f.code_confirmed) return ask(Need::Kind::ConfirmCode);
  if (!*f.code_confirmed) {
    // A late right code is told as such, and a fresh one goes to the address on record.
    if (f.code_expired && f.job_id) return fresh_code(f, copy, Renewal::Expired);
    return reply(web ? kWebCodeRefusedText : kWrongCodeText, std::nullopt, SessionState::OtpPending, std::nullopt);
  }
  if (!f.job_id) {
    if (web) return reply(copy.project_info_not_found_error(), std::nullopt, SessionState::Verified, std::nullopt);
    return search(f, copy);  // an inconsistent row: start over
  }
  if (!f.verified_written) {
    Decision d = ask_for(Need::Kind::WriteVerified, f.job_id);
    // A code typed in the chat proves the sender; the page proves only the mailbox.
    d.need->update_contact = !web;
    return d;
  }
  if (!f.gate_refusal) return ask_for(Need::Kind::Gate, f.job_id);
  if (*f.gate_refusal)
    return reply(**f.gate_refusal, StateWrite{SessionState::WeddingSearch, std::nullopt}, SessionState::WeddingSearch,
                 std::nullopt);
  if (f.finalize_error) {
    const support::ErrorKind kind = f.finalize_error_kind.value_or(delivery_error_kind_of_message(*f.finalize_error));
    if (link_can_follow(kind)) {
      // Proved once is proved: the link is owed to the conversation and follows by itself.
      if (!f.link_pending_marked) return ask_for(Need::Kind::MarkLinkPending, f.job_id);
      if (!f.job) return ask(Need::Kind::ReadJob);
      return reply(link_follows_text(copy, *f.job, web, web ? f.conversation_channel : f.channel, f.sender),
                   std::nullopt, SessionState::Verified, f.job_id);
    }
    const std::string text = f.finalize_error_kind
                                 ? friendly_delivery_error(*f.finalize_error_kind, *f.finalize_error, copy)
                                 : friendly_delivery_error(*f.finalize_error, copy);
    return reply(text, std::nullopt, SessionState::Verified, f.job_id);
  }
  return finalize(*f.job_id, true);
}

Decision decide_step(const Facts& f, const customer_copy::CustomerCopy& copy) {
  if (f.channel == "web" || (f.state == SessionState::OtpPending && f.has_code)) return code_answer(f, copy);
  switch (f.state) {
    case SessionState::WeddingSearch:
      return search(f, copy);
    case SessionState::Verified: {
      if (!f.job_id) return search(f, copy);
      if (!f.gate_refusal) return ask_for(Need::Kind::Gate, f.job_id);
      if (*f.gate_refusal) return reply(**f.gate_refusal, std::nullopt, SessionState::Verified, f.job_id);
      return finalize(*f.job_id, false);
    }
    case SessionState::Blocked:
      // A parallel step closed the conversation: it is not reopened.
      return reply(verification::kOtpLimitText, std::nullopt, SessionState::Blocked, f.job_id);
    case SessionState::Delivered:
      return waiting(f, copy, true);
    default:
      break;
  }
  if (!f.job_id) return search(f, copy);
  if (f.state == SessionState::OtpPending) return waiting(f, copy, false);
  if (f.state == SessionState::WeddingConfirmed) return confirmed(f, copy);
  return search(f, copy);
}

}  // namespace

std::optional<std::string> find_code(std::string_view text) {
  std::optional<std::string> code;
  support::for_each_line(text, [&](std::string_view line) {
    code = code_of_line(line);
    return !code;
  });
  return code;
}

bool asks_for_new_code(std::string_view text) {
  // Compared as match_words gives them: lower case, the Turkish letters as plain ones.
  static const char* const kCodeWords[] = {"kod", "kodu", "kodun", "kodum", "kodumu", "kodunu", "kodlar",
                                           "kodlari", "sifre", "sifreyi", "sifrem"};
  static const char* const kAgainWords[] = {"yeni", "yeniden", "tekrar", "gelmedi", "gelmiyor", "gelmemis",
                                            "ulasmadi", "ulasmiyor", "ulasmamis", "almadim", "alamadim",
                                            "dolmus", "doldu", "gecersiz"};
  bool code = false, again = false;
  for (const std::string& w : turkish::match_words(text)) {
    for (const char* c : kCodeWords) code = code || w == c;
    for (const char* a : kAgainWords) again = again || w == a;
  }
  return code && again;
}

bool has_six_digit_number(std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      ++run;
      continue;
    }
    if (run == 6) return true;
    run = 0;
  }
  return false;
}

std::string link_follows_text(const customer_copy::CustomerCopy& copy, const wedding::Wedding& job, bool web,
                              const std::string& channel, const std::string& sender) {
  // The page proves the mailbox on record; a code typed in the chat proves the sender.
  const bool chat_channel = channel == "email" || channel == "whatsapp";
  const bool listed = verification::verify_contact(job, channel, sender).matched;
  const std::string_view also = chat_channel && (!web || listed) ? std::string_view(channel) : std::string_view();
  return copy.link_follows_message(web || !chat_channel, also);
}

// A failure the owed link waits through: the conversation keeps it, the studio is told
// the cause, and the link goes once the cause is gone (a full disk, a package over the
// limit or a ZIP that could not be built wait for the studio, not for the customer to
// write again; the customer is not shown the studio's disk sizes or paths).
bool link_can_follow(support::ErrorKind kind) {
  using K = support::ErrorKind;
  return kind == K::LinkUnreachable || kind == K::FilesMissing || kind == K::NoSpace || kind == K::PackageTooLarge ||
         kind == K::PackageFailed;
}

Decision decide(const Facts& f) {
  const auto copy = customer_copy::customer_copy(f.preset);
  Decision d = decide_step(f, copy);
  if (!d.need && d.outcome.kind == Outcome::Kind::Finalize && d.outcome.finalize_job.empty()) {
    if (f.channel == "web")
      return reply(copy.project_info_not_found_error(), std::nullopt, SessionState::Verified, std::nullopt);
    return search(f, copy);
  }
  return d;
}

Decision hold_for_link(const Facts& f, Decision d) {
  if (f.link_pending) {
    using K = Need::Kind;
    const bool needs_link = d.need ? (d.need->kind == K::LiveLink || d.need->kind == K::ConfirmCode ||
                                      d.need->kind == K::WriteVerified)
                                   : d.outcome.kind == Outcome::Kind::Finalize;
    if (needs_link) {
      Decision out;
      out.outcome.kind = Outcome::Kind::Defer;
      out.outcome.reported = f.state;
      out.outcome.reported_job = f.job_id;
      return out;
    }
  }
  if (!d.need && d.outcome.kind == Outcome::Kind::Reply && f.link_down_told && f.live_link && !f.live_link->link &&
      !f.live_link->text.empty() && d.outcome.reply.find(f.live_link->text) != std::string::npos) {
    d.outcome.kind = Outcome::Kind::Quiet;
    d.outcome.reply.clear();
  }
  return d;
}

std::string otp_reply_to_sender(const customer_copy::CustomerCopy& copy, const wedding::Wedding& job,
                                std::string_view channel, std::string_view sender, std::string_view email,
                                std::string_view verify_link, bool code_mail_failed) {
  const bool listed = verification::verify_contact(job, std::string(channel), std::string(sender)).matched;
  std::string out;
  if (listed)
    out = copy.otp_sent_message(job, customer_copy::partly_hidden_address(email));
  else
    // A sender not on record learns neither the job nor its address, only where the code went.
    out = fmt::format(
        "Güvenlik için doğrulama kodu, bu kayıtta bulunan e-posta adresine gönderildi; yazdığınız adrese veya "
        "numaraya gönderilmedi. Kod, o adrese gelen «{}» e-postasındadır; kodu ve kayıtlı telefon numarasını "
        "doğrulama sayfasına girin.",
        customer_copy::kCodeMailSubject);
  if (code_mail_failed) {
    out += "\n\nE-posta şu an gönderilemedi (stüdyo SMTP ayarı).";
    out += "\n\nBağlantı hazır olduğunda e-posta ile de iletilecektir.";
  } else if (channel == "email") {
    if (listed && same_mailbox(sender, email))
      out += fmt::format(
          "\n\n«{}» e-postası kayıtlı adresinize gönderildi. Bağlantıyı e-postadan açın; kodu bu sohbete yazmanız "
          "gerekmez.",
          customer_copy::kCodeMailSubject);
    else if (listed)
      // Another address of the job (the spouse's): the code is in the other mailbox.
      out += fmt::format(
          "\n\n«{}» e-postası bu kayıttaki diğer adrese gönderildi. Bağlantıyı o e-postadan açın; kodu bu sohbete "
          "yazmanız gerekmez.",
          customer_copy::kCodeMailSubject);
  } else {
    out += fmt::format(
        "\n\nDoğrulama sayfası:\n{}\n\nBu sayfada e-postanıza gelen 6 haneli kodu ve kayıtlı telefon numaranızı girin.",
        verify_link);
  }
  return out;
}

std::string fresh_code_reply(const customer_copy::CustomerCopy& copy, const wedding::Wedding& job,
                             std::string_view channel, std::string_view sender, std::string_view email,
                             std::string_view verify_link, bool code_mail_failed, Renewal renewal) {
  const std::string where = otp_reply_to_sender(copy, job, channel, sender, email, verify_link, code_mail_failed);
  const bool listed = verification::verify_contact(job, std::string(channel), std::string(sender)).matched;
  // The first paragraph for a sender on record greets as if the job had just been found;
  // for a code sent again it says only where the new one went.
  std::string body = where;
  if (listed) {
    const std::string found = copy.otp_sent_message(job, customer_copy::partly_hidden_address(email));
    if (body.rfind(found, 0) == 0)
      body = fmt::format("Kod, {} adresine gönderildi; önceki kod artık geçerli değildir.",
                         customer_copy::partly_hidden_address(email)) +
             body.substr(found.size());
  }
  std::string lead = renewal == Renewal::Expired ? kCodeExpiredText : "";
  if (!code_mail_failed) lead += std::string(lead.empty() ? "" : " ") + kFreshCodeSentText;
  return lead.empty() ? body : lead + "\n\n" + body;
}

bool same_mailbox(std::string_view sender, std::string_view code_email) {
  return verification::conversation_key("email", std::string(sender)) ==
         verification::conversation_key("email", std::string(code_email));
}

std::string friendly_delivery_error(support::ErrorKind kind, std::string_view message,
                                    const customer_copy::CustomerCopy& copy) {
  using K = support::ErrorKind;
  switch (kind) {
    case K::LinkUnreachable:
      return fmt::format(
          "⚠️ {}\n\nİndirme bağlantısı henüz hazır değil. Birkaç saniye bekleyip tekrar deneyin — sistem otomatik "
          "kurar.",
          message);
    case K::FilesMissing:
      return copy.empty_folder_after_verify();
    case K::NotFound:
      return copy.search_hint_after_not_found();
    case K::Unclassified:
    case K::RecipientRejected:
    case K::MailServerUnreachable:
    case K::RateLimited:
    case K::PackageTooLarge:
    case K::NoSpace:
    case K::PackageFailed:
      break;
  }
  return fmt::format("Teslimat sırasında bir hata oluştu: {}", message);
}

support::ErrorKind delivery_error_kind_of_message(std::string_view m) {
  auto has = [&](std::string_view s) { return m.find(s) != std::string_view::npos; };
  if (has("Müşteri linki") || has("Herkese açık") || has("Geçerli bir URL")) return support::ErrorKind::LinkUnreachable;
  if (has("dosya bulunamadı") || has("Dosya bulunamadı")) return support::ErrorKind::FilesMissing;
  if (has("bulunamadı")) return support::ErrorKind::NotFound;
  return support::ErrorKind::Unclassified;
}

std::string friendly_delivery_error(std::string_view message, const customer_copy::CustomerCopy& copy) {
  return friendly_delivery_error(delivery_error_kind_of_message(message), message, copy);
}

}  // namespace vellano::mail::decision
