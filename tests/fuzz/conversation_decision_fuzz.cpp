// The conversation policy on whatever a customer writes and whatever the engine finds out:
// a message's facts and the answers to each need come from the input. decide() (with the
// start-up hold) must never throw, must come to an outcome in a bounded number of needs,
// must never finalise without a job, and a finalisation or a "VERIFIED" write never
// follows a code that was not confirmed (web form: nothing is delivered on a wrong code).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mail/decision.h"
#include "wedding/records.h"

namespace decision = vellano::mail::decision;
using vellano::verification::SessionState;

namespace {

// The id comes from the caller, so the job handed back carries the id that was asked for; the
// other fields set here are drawn from the input. Several may be empty, and once the input runs
// out each pick falls back to the first value in its list and each free string comes out empty.
vellano::wedding::Wedding job_from(FuzzedDataProvider& in, const std::string& id) {
  vellano::wedding::Wedding w;
  w.id = id;
  w.date = in.PickValueInArray({"2025-06-15", "", "2030-01-01"});
  w.venue = in.ConsumeRandomLengthString(24);
  w.bride_name = in.ConsumeRandomLengthString(12);
  w.groom_name = in.ConsumeRandomLengthString(12);
  w.email_primary = in.PickValueInArray({"ayse@example.com", "yok@placeholder.vellano.invalid", ""});
  w.phone_primary = in.PickValueInArray({"+905551112233", "+900000000000", ""});
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  decision::Facts f;
  f.channel = in.PickValueInArray({"email", "whatsapp", "web", "other"});
  f.sender = in.PickValueInArray({"ayse@example.com", "+905551112233", "yabanci@example.com", ""});
  f.preset = in.PickValueInArray({"wedding", "photo", "video", "architecture", "real_estate", "generic"});
  f.studio_name = in.ConsumeRandomLengthString(16);
  // The cast checks nothing, so the bounds 0 and 7 have to be kept in step with SessionState by
  // hand.
  f.state = static_cast<SessionState>(in.ConsumeIntegralInRange<int>(0, 7));
  if (in.ConsumeBool()) f.job_id = in.PickValueInArray({"job-1", "job-2", ""});
  f.text = in.ConsumeRandomLengthString(512);
  // Both facts are taken from the text itself, so f.text must be filled first. Digits count as
  // inline only when find_code() found nothing.
  f.has_code = decision::find_code(f.text).has_value();
  f.inline_digits = !f.has_code && decision::has_six_digit_number(f.text);
  if (f.channel == "web") {
    f.conversation_channel = in.PickValueInArray({"email", "whatsapp"});
    f.has_code = true;
  }
  f.link_pending = in.ConsumeBool();

  // Kept outside the facts and false from the start, so a web finalisation that comes before any
  // ConfirmCode answer also trips the check below.
  bool confirmed = false;
  // Each pass decides afresh on all facts gathered so far, then either ends on an outcome or
  // answers one need. A retry after a failed finalisation uses up a pass too.
  for (int step = 0; step < 64; ++step) {
    decision::Decision d;
    try {
      d = decision::hold_for_link(f, decision::decide(f));
    } catch (...) {
      std::abort();
    }
    if (!d.need) {
      const auto& out = d.outcome;
      if (out.kind == decision::Outcome::Kind::Finalize && out.finalize_job.empty()) std::abort();
      if (out.kind == decision::Outcome::Kind::Finalize && f.channel == "web" && !confirmed) std::abort();
      // An unset code_confirmed does not equal false, so this trips only once ConfirmCode has been
      // answered with no.
      if (out.write && out.write->state == SessionState::Verified && f.has_code && f.code_confirmed == false)
        std::abort();
      // A failure is played at most once: with finalize_error set, even to an empty string, the
      // next finalisation passes the checks above and returns 0.
      if (out.kind == decision::Outcome::Kind::Finalize && !f.finalize_error && in.ConsumeBool()) {
        // A finalisation failure the table answers: ask again with it.
        if (!out.answer_failure) return 0;
        f.finalize_error = in.ConsumeRandomLengthString(64);
        continue;
      }
      return 0;
    }
    const decision::Need& n = *d.need;
    using K = decision::Need::Kind;
    // Each case stores its answer in f for the next pass to see. A kind without a case would leave
    // f unchanged, and if decide() kept asking for it the loop would run out and abort.
    switch (n.kind) {
      case K::ConfirmCode:
        f.code_confirmed = in.ConsumeBool();
        confirmed = *f.code_confirmed;
        break;
      case K::ReadJob:
        // Only a missing id aborts here; an id that is present but empty goes through to
        // job_from().
        if (!f.job_id) std::abort();
        f.job = job_from(in, *f.job_id);
        break;
      case K::Search: {
        f.search_text = f.text;
        std::vector<vellano::wedding::WeddingSearchResult> hits;
        // Zero hits is a possible answer. A count of 2 gives job-1 and job-2, ids that f.job_id
        // may also hold, with scores in no particular order.
        const int count = in.ConsumeIntegralInRange<int>(0, 3);
        for (int i = 0; i < count; ++i)
          hits.push_back({job_from(in, "job-" + std::to_string(i + 1)), in.ConsumeFloatingPointInRange(0.0, 200.0)});
        f.hits = hits;
        break;
      }
      case K::RegisterEmpty:
        f.register_empty = in.ConsumeBool();
        break;
      case K::Contact: {
        // The three flags are drawn independently, so contradictory mixes such as matched together
        // with no_contact reach decide() too.
        vellano::verification::ContactCheck c;
        c.matched = in.ConsumeBool();
        c.needs_otp = in.ConsumeBool();
        c.no_contact = in.ConsumeBool();
        c.message = in.ConsumeRandomLengthString(32);
        f.contact = c;
        break;
      }
      case K::LiveLink:
        if (in.ConsumeBool())
          f.live_link = decision::LiveLink{std::string("https://example.com/dogrula?t=x"), ""};
        else
          f.live_link = decision::LiveLink{std::nullopt, decision::kLinkInactiveText};
        f.link_down_told = in.ConsumeBool();
        break;
      case K::Gate:
        if (in.ConsumeBool())
          f.gate_refusal = std::optional<std::string>(in.ConsumeRandomLengthString(32));
        else
          f.gate_refusal = std::optional<std::string>();
        break;
      case K::LatestLink:
        if (in.ConsumeBool())
          f.latest_link = std::optional<std::string>("https://example.com/indir/x.zip");
        else
          f.latest_link = std::optional<std::string>();
        break;
      case K::WriteVerified:
        // Checked when the write is asked for, before it is recorded as done; the outcome checks
        // above would see it only later.
        if (f.has_code && !confirmed && f.channel == "web") std::abort();
        f.verified_written = true;
        break;
      case K::WriteConfirmed:
        f.confirmed_written = true;
        break;
      case K::IssueCode:
        f.code = static_cast<decision::CodeIssue>(in.ConsumeIntegralInRange<int>(1, 3));
        // The block details are drawn only for a blocked answer, with at least one minute;
        // otherwise both keep their earlier values.
        if (f.code == decision::CodeIssue::Blocked) {
          f.block_minutes = in.ConsumeIntegralInRange<std::int64_t>(1, 15);
          f.block_notice = in.ConsumeBool();
        }
        break;
      case K::SendCodeMail:
        f.code_mail_sent = in.ConsumeBool();
        break;
      case K::CodeAloneTold:
        f.code_alone_told = in.ConsumeBool();
        break;
      case K::MarkLinkPending:
        // Like the two write needs above, this draws nothing from the input: the step is taken to
        // have succeeded.
        f.link_pending_marked = true;
        break;
      case K::AskedBefore:
        f.asked_before = in.ConsumeBool();
        break;
    }
  }
  // No outcome after 64 needs: the table asks in a circle.
  std::abort();
}
