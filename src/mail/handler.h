// The web verification handler: the customer's code and phone from the verification form
// turned into the data of the download page, or a customer text shown on the form again.
//
// Until conversations can confirm codes and finalise deliveries, the handler checks the
// form's input and the conversation, then answers that verification cannot be done now;
// it never touches the stored code (no attempt is counted).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/state.h"
#include "db/connection.h"

namespace vellano::mail::handler {

// The outcome of one inbound message.
struct ProcessMessageResult {
  std::string session_id;
  std::string reply;
  std::string state;  // a SessionState name
  std::optional<std::string> wedding_id;
  std::optional<std::string> delivery_id;
  // The intake claim said the message was handled before: nothing was stored or sent, and
  // every other field is empty.
  bool already_handled = false;
};

// Keys session_id, reply, state, wedding_id, delivery_id (null when absent) and dev_otp,
// always null: the code never leaves the system except in the code e-mail.
nlohmann::json to_json(const ProcessMessageResult& r);

enum class ClaimOutcome { Claimed, AlreadyHandled };

// Runs on the connection of the one transaction that gets or creates the conversation and
// stores the inbound text (the caller of handle_inbound_message holds no mutex; the engine
// holds it while the claim runs). It records the message's key (a mail key, a relay job
// id) and answers AlreadyHandled when the key was there: then nothing is stored. A throw
// rolls the transaction back and ends the step with that error.
using IntakeClaim = std::function<ClaimOutcome(db::Connection&)>;

// One inbound message of a channel ("email", "whatsapp", or any other text, which is
// stored but gets no sending) from a sender. Takes the database mutex for its own short
// steps; the caller must not hold it. Throws support::Error with the step's error.
ProcessMessageResult handle_inbound_message(app::AppState& state, const std::string& channel,
                                            const std::string& sender, const std::string& text,
                                            const IntakeClaim& claim = {});

struct WebVerificationResult {
  std::string display_name;
  std::string subtitle;
  std::string download_url;
  std::string studio_name;
  std::string download_filename;
  std::int64_t photo_count = 0;
  std::int64_t video_count = 0;
  std::int64_t days = 7;
  std::int64_t size = 0;
  bool ready = false;
};

inline constexpr const char* kBadCodeFormatText = "Lütfen 6 haneli doğrulama kodunu girin.";
inline constexpr const char* kPhoneMissingText = "Telefon numaranızı girin.";
inline constexpr const char* kSessionMissingText = "Oturum bulunamadı.";
inline constexpr const char* kVerificationUnavailableText =
    "Doğrulama şu an yapılamıyor. Lütfen daha sonra tekrar deneyin.";

// The download page's data, or the customer text for the form. Never throws. Takes the
// database mutex for its reads; the caller must not hold it.
std::variant<WebVerificationResult, std::string> handle_web_verification(const app::AppState& state,
                                                                          const std::string& session_id,
                                                                          const std::string& code,
                                                                          const std::optional<std::string>& phone);

}  // namespace vellano::mail::handler
