// ctest-labels: mail intake
// The rule the engine applies over the decision table while the customer connection is
// coming up, and once it is known to be down.
#include <gtest/gtest.h>

#include "mail/decision.h"

namespace vellano::mail::decision {
namespace {

using K = Need::Kind;
using O = Outcome::Kind;

// Sets only the kind and leaves the outcome at its default; the hold rule is tested on the kind of
// step, so the other fields stay blank.
Decision need(K kind) {
  Decision d;
  d.need = Need{kind, {}, {}, {}, {}, false, false, {}};
  return d;
}

// Leaves need unset, which marks the decision as finished rather than waiting for a step.
Decision outcome(O kind, std::string reply = {}) {
  Decision d;
  d.outcome.kind = kind;
  d.outcome.reply = std::move(reply);
  return d;
}

TEST(HoldForLink, WhileTheConnectionComesUpOnlyLinkStepsWait) {
  // A row defers only when the connection is pending and the step needs the live link or leads to
  // it. The last two rows repeat deferring steps with pending false and expect them back
  // unchanged.
  struct Row {
    const char* name;
    Decision in;
    bool pending;
    bool defers;
  };
  const std::vector<Row> rows = {
      {"live link", need(K::LiveLink), true, true},
      {"typed code (not used up)", need(K::ConfirmCode), true, true},
      {"verified write", need(K::WriteVerified), true, true},
      {"finalise", outcome(O::Finalize), true, true},
      {"search", need(K::Search), true, false},
      {"confirmed write", need(K::WriteConfirmed), true, false},
      {"latest link", need(K::LatestLink), true, false},
      {"clarification reply", outcome(O::Reply, "Hangi tarih?"), true, false},
      {"live link, connection settled", need(K::LiveLink), false, false},
      {"finalise, connection settled", outcome(O::Finalize), false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Facts f;
    // A deferred outcome must report the conversation's present state and job, so both are filled
    // with values the checks below can recognise.
    f.state = SessionState::WeddingConfirmed;
    f.job_id = "J";
    f.link_pending = row.pending;
    const Decision out = hold_for_link(f, row.in);
    if (row.defers) {
      EXPECT_FALSE(out.need.has_value());
      EXPECT_EQ(out.outcome.kind, O::Defer);
      EXPECT_EQ(out.outcome.reported, SessionState::WeddingConfirmed);
      EXPECT_EQ(out.outcome.reported_job, "J");
    } else {
      EXPECT_EQ(out.need.has_value(), row.in.need.has_value());
      // The expectation above does not stop the test, so this guard keeps a missing need from
      // being dereferenced.
      if (out.need) {
        EXPECT_EQ(out.need->kind, row.in.need->kind);
      }
      EXPECT_EQ(out.outcome.kind, row.in.outcome.kind);
      EXPECT_EQ(out.outcome.reply, row.in.outcome.reply);
    }
  }
}

TEST(HoldForLink, TheNotAvailableTextGoesOncePerConversation) {
  // The greeting makes the reply differ from the bare text, so the rule has to find the text
  // inside the reply, not compare the two for equality.
  const std::string wrapped = std::string("Merhaba,\n\n") + kLinkInactiveText;
  struct Row {
    const char* name;
    std::string reply;
    bool told;
    bool link_there;
    O kind;
  };
  const std::vector<Row> rows = {
      {"first time", kLinkInactiveText, false, false, O::Reply},
      {"told before", kLinkInactiveText, true, false, O::Quiet},
      {"told before, wrapped", wrapped, true, false, O::Quiet},
      {"told before, another reply", "Kod hatalı.", true, false, O::Reply},
      {"told before, link there now", kLinkInactiveText, true, true, O::Reply},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Facts f;
    f.link_down_told = row.told;
    // Holds either an address or, without one, the text saying why. The last row has an address,
    // and then even a repeated text is sent.
    f.live_link =
        row.link_there ? LiveLink{"https://x.example/dogrula?t=1", {}} : LiveLink{std::nullopt, kLinkInactiveText};
    Decision in = outcome(O::Reply, row.reply);
    // Silencing the reply must not lose the change of state decided with it, so every row carries
    // a write to compare afterwards.
    in.outcome.write = StateWrite{SessionState::WeddingSearch, std::nullopt};
    const Decision out = hold_for_link(f, in);
    EXPECT_EQ(out.outcome.kind, row.kind);
    // The state write stays either way.
    EXPECT_EQ(out.outcome.write, in.outcome.write);
    if (row.kind == O::Quiet) {
      EXPECT_TRUE(out.outcome.reply.empty());
    }
  }
  // Said to the customer: nothing of the studio's own screens.
  EXPECT_EQ(std::string(kLinkInactiveText).find("Ayarlar"), std::string::npos);
}

}  // namespace
}  // namespace vellano::mail::decision
