// The conversation's steps: the decision (mail/decision.h) says what it needs to know or
// do next, the engine finds it out or does it, and so on until the decision gives its
// outcome. The chat and the web verification form run the same loop.
//
// Locking as in mail/handler.h: each step takes the database mutex itself; the caller must
// not hold it, except where a function takes db::Connection&.
#pragma once

#include <optional>
#include <string>

#include "customer_copy/customer_copy.h"
#include "db/connection.h"
#include "mail/decision.h"
#include "mail/reply.h"
#include "mail/services.h"
#include "settings/settings.h"
#include "verification/otp.h"
#include "wedding/records.h"

namespace vellano::mail::handler {

// The web form drives the same decision with the channel "web"; its answers are shown on
// the page, never stored in the conversation or sent, and a finalisation runs with the
// conversation's own channel and sender.
struct WebForm {
  std::string channel;
  std::string sender;
};

// The facts a step starts from: the message, the studio's preset and name, and the
// conversation's state and job. Pure.
decision::Facts facts_for(const std::string& channel, const std::string& sender, const std::string& text,
                          const StepSettings& settings, verification::SessionState st,
                          const std::optional<std::string>& job);

// The engine's loop: ask the decision, do what it needs, until it gives the outcome, and
// act on it. `code` is the code the message or the form carries; `web` is set for the web
// form. Throws support::Error with the failing step's error.
ProcessMessageResult run_engine(const Services& services, const std::string& session_id, decision::Facts f,
                                const StepSettings& settings, const std::optional<std::string>& code,
                                const std::optional<WebForm>& web = std::nullopt);

// The text searched for the conversation's job: its first ten inbound texts, oldest first,
// each cut to the part the search reads (wedding::search::searched_part), each distinct
// text once, and the current text unless it is among them, joined by one space. A failing
// query counts as no stored texts. Caller holds the database mutex.
std::string build_search_text(db::Connection& conn, const std::string& session_id, const std::string& current);

// The verification link of the web form for this conversation, or the customer text that
// explains why there is none. Blocks for the public-address check (up to about 10 s).
decision::LiveLink require_live_verify_link(const Services& services, const settings::AppSettings& settings,
                                            const std::string& session_id);

// The reply after a code was issued to `email` (never holds the code). Pure.
std::string build_otp_reply_to_sender(const customer_copy::CustomerCopy& copy, const wedding::Wedding& job,
                                      const std::string& channel, const std::string& sender,
                                      const std::string& email, const std::string& verify_link,
                                      bool code_mail_failed);

}  // namespace vellano::mail::handler
