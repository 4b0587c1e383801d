#include "mail/decision.h"

#include <fmt/format.h>

#include "branding/presets.h"
#include "support/lines.h"
#include "turkish/text.h"
#include "wedding/gate.h"
#include "wedding/placeholders.h"

namespace vellano::mail::decision {

namespace {

using verification::ContactCheck;
namespace ph = wedding::placeholders;
namespace search = wedding::search;

bool six_ascii_digits(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

Decision ask(Need::Kind kind) { return Decision{Need{kind, {}, {}, {}, {}, false}, {}}; }

Decision ask_for(Need::Kind kind, const std::optional<std::string>& job_id) {
  Decision d = ask(kind);
  d.need->job_id = job_id;
  return d;
}

Decision ask_contact(const db::models::Wedding& job) {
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
// no code goes out the conversation stays "WEDDING_CONFIRMED".
Decision issue_code(const Facts& f, const customer_copy::CustomerCopy& copy, const db::models::Wedding& job) {
  if (!f.live_link) return ask(Need::Kind::LiveLink);
  if (!f.live_link->link)
    return reply(f.live_link->text, std::nullopt, SessionState::WeddingConfirmed, job.id);
  if (f.code == CodeIssue::NotYet) return ask_for(Need::Kind::IssueCode, job.id);
  if (f.code == CodeIssue::Limited)
    return reply(verification::kOtpLimitText, std::nullopt, SessionState::WeddingConfirmed, job.id);
  if (!f.code_mail_sent) {
    Decision d = ask_for(Need::Kind::SendCodeMail, job.id);
    d.need->email = job.email_primary;
    d.need->link = *f.live_link->link;
    return d;
  }
  const bool failed = !*f.code_mail_sent;
  Decision d = reply(otp_reply_to_sender(copy, job, f.channel, f.sender, job.email_primary, *f.live_link->link, failed),
                     std::nullopt, SessionState::OtpPending, job.id);
  d.outcome.suppress_email = failed || f.channel == "email";
  return d;
}

// A WhatsApp sender whose number matched: the gate decides at once.
Decision matched_number(const Facts& f, const db::models::Wedding& job) {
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
bool code_needed(const Facts& f, const db::models::Wedding& job, const ContactCheck& c) {
  if (c.no_contact) return !ph::is_placeholder_email(job.email_primary);
  return !(f.channel == "whatsapp" && c.matched);
}

Decision accept(const Facts& f, const customer_copy::CustomerCopy& copy, const db::models::Wedding& job) {
  // Nothing to prove against: the claim is kept on the row for the studio, nothing else.
  if (ph::is_placeholder_email(job.email_primary))
    return reply(copy.missing_customer_contact_message(f.studio_name), StateWrite{SessionState::Idle, job.id},
                 SessionState::Idle, std::nullopt);
  if (!f.confirmed_written) return ask_for(Need::Kind::WriteConfirmed, job.id);
  if (!f.contact) return ask_contact(job);
  if (!code_needed(f, job, *f.contact)) return matched_number(f, job);
  return issue_code(f, copy, job);
}

bool is_placeholder_job(const db::models::Wedding& job) {
  return ph::is_placeholder_email(job.email_primary) || ph::is_placeholder_phone(job.phone_primary);
}

Decision run_search(const Facts& f, const customer_copy::CustomerCopy& copy) {
  if (!f.hits || !f.search_text) return ask(Need::Kind::Search);
  const auto& hits = *f.hits;
  const std::string& st = *f.search_text;
  if (hits.empty()) {
    if (!f.register_empty) return ask(Need::Kind::RegisterEmpty);
    return search_answer(*f.register_empty ? copy.no_records_message() : copy.not_found_message());
  }
  const search::SearchGaps gaps = search::analyze_search_gaps(st);
  if (hits.size() > 1 && hits[0].score - hits[1].score < kClearLead) {
    bool neighbours_alike = false;
    for (std::size_t i = 0; i + 1 < hits.size(); ++i)
      if (turkish::unicode_lowercase(hits[i].wedding.venue) == turkish::unicode_lowercase(hits[i + 1].wedding.venue))
        neighbours_alike = true;
    return search_answer(copy.targeted_clarification_message(gaps, neighbours_alike, !gaps.any()));
  }
  const auto& best = hits.front();
  if (!search::is_strong_enough_match(f.text, st, best.score))
    return search_answer(copy.targeted_clarification_message(gaps, false, false));
  const bool lenient = f.preset == branding::kPresetArchitecture || f.preset == branding::kPresetRealEstate;
  const bool incomplete = lenient ? (gaps.missing_date || gaps.missing_venue) : gaps.any();
  if (incomplete) return search_answer(copy.targeted_clarification_message(gaps, false, false));
  if (is_placeholder_job(best.wedding) && best.score < kPlaceholderJobScore)
    return search_answer(copy.targeted_clarification_message(gaps, false, false));
  return accept(f, copy, best.wedding);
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
    return reply(copy.missing_customer_contact_message(f.studio_name), StateWrite{SessionState::Idle, std::nullopt},
                 SessionState::Idle, std::nullopt);
  if (code_needed(f, job, c) && (c.needs_otp || c.no_contact)) return issue_code(f, copy, job);
  if (c.matched) return matched_number(f, job);
  return run_search(f, copy);
}

Decision code_answer(const Facts& f, const customer_copy::CustomerCopy& copy) {
  if (!f.code_confirmed) return ask(Need::Kind::ConfirmCode);
  if (!*f.code_confirmed) return reply(kWrongCodeText, std::nullopt, SessionState::OtpPending, std::nullopt);
  if (!f.verified_written) {
    Decision d = ask_for(Need::Kind::WriteVerified, f.job_id);
    d.need->update_contact = true;
    return d;
  }
  if (!f.gate_refusal) return ask_for(Need::Kind::Gate, f.job_id);
  if (*f.gate_refusal)
    return reply(**f.gate_refusal, StateWrite{SessionState::WeddingSearch, std::nullopt}, SessionState::WeddingSearch,
                 std::nullopt);
  if (f.finalize_error)
    return reply(friendly_delivery_error(*f.finalize_error, copy), std::nullopt, SessionState::Verified, f.job_id);
  return finalize(f.job_id.value_or(""), true);
}

}  // namespace

std::optional<std::string> find_code(std::string_view text) {
  const std::string_view whole = turkish::trim_unicode_space(text);
  if (six_ascii_digits(whole)) return std::string(whole);
  std::optional<std::string> code;
  support::for_each_line(text, [&](std::string_view line) {
    const std::string_view t = turkish::trim_unicode_space(line);
    if (six_ascii_digits(t)) code = std::string(t);
    return !code;
  });
  return code;
}

Decision decide(const Facts& f) {
  const auto copy = customer_copy::customer_copy(f.preset);
  if (f.state == SessionState::OtpPending && f.has_code) return code_answer(f, copy);
  switch (f.state) {
    case SessionState::WeddingSearch:
      return run_search(f, copy);
    case SessionState::Verified: {
      if (!f.gate_refusal) return ask_for(Need::Kind::Gate, f.job_id);
      if (*f.gate_refusal) return reply(**f.gate_refusal, std::nullopt, SessionState::Verified, f.job_id);
      return finalize(f.job_id.value_or(""), false);
    }
    case SessionState::Blocked:
      // A parallel step closed the conversation: it is not reopened.
      return reply(verification::kOtpLimitText, std::nullopt, SessionState::Blocked, f.job_id);
    case SessionState::Delivered:
      return waiting(f, copy, true);
    default:
      break;
  }
  if (!f.job_id) return run_search(f, copy);
  if (f.state == SessionState::OtpPending) return waiting(f, copy, false);
  if (f.state == SessionState::WeddingConfirmed) return confirmed(f, copy);
  return run_search(f, copy);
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

std::string otp_reply_to_sender(const customer_copy::CustomerCopy& copy, const db::models::Wedding& job,
                                std::string_view channel, std::string_view sender, std::string_view email,
                                std::string_view verify_link, bool code_mail_failed) {
  std::string out;
  if (verification::verify_contact(job, std::string(channel), std::string(sender)).matched)
    out = copy.otp_sent_message(job, email);
  else
    out = fmt::format(
        "Kayıtlı iletişim bilginize {} doğrulama kodu gönderildi. E-postanızdaki «{} Doğrulama Kodu» mesajını açın; "
        "kodu ve telefon numaranızı doğrulama sayfasına girin.",
        kProductName, kProductName);
  if (code_mail_failed) {
    out += "\n\nE-posta şu an gönderilemedi (stüdyo SMTP ayarı).";
    out += "\n\nBağlantı hazır olduğunda e-posta ile de iletilecektir.";
  } else if (channel == "email") {
    out += fmt::format(
        "\n\n«{} Doğrulama Kodu» e-postası {} kayıtlı adresinize gönderildi. Bağlantıyı e-postadan açın; kodu bu "
        "sohbete yazmanız gerekmez.",
        kProductName, kProductName);
  } else {
    out += fmt::format(
        "\n\nDoğrulama sayfası:\n{}\n\nBu sayfada e-postanıza gelen 6 haneli kodu ve kayıtlı telefon numaranızı girin.",
        verify_link);
  }
  return out;
}

std::string friendly_delivery_error(std::string_view m, const customer_copy::CustomerCopy& copy) {
  auto has = [&](std::string_view s) { return m.find(s) != std::string_view::npos; };
  if (has("Müşteri linki") || has("Herkese açık") || has("Geçerli bir URL"))
    return fmt::format(
        "⚠️ {}\n\nİndirme bağlantısı henüz hazır değil. Birkaç saniye bekleyip tekrar deneyin — sistem otomatik kurar.",
        m);
  if (has("dosya bulunamadı") || has("Dosya bulunamadı")) return copy.empty_folder_after_verify();
  if (has("bulunamadı")) return copy.search_hint_after_not_found();
  return fmt::format("Teslimat sırasında bir hata oluştu: {}", m);
}

}  // namespace vellano::mail::decision
