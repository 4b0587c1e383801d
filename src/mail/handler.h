// The web verification handler: the customer's code and phone from the verification form
// turned into the data of the download page, or a customer text shown on the form again.
//
// Until conversations can confirm codes and finalise deliveries, the handler checks the
// form's input and the conversation, then answers that verification cannot be done now;
// it never touches the stored code (no attempt is counted).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "app/state.h"

namespace vellano::mail::handler {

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
