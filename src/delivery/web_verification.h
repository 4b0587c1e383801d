// What the customer server's verification form gets back from the conversation engine,
// and the handler the server is given when it is built, so that the server calls the
// engine without knowing it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace vellano::delivery {

// The download page's data after a confirmed code.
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

// The page after a confirmed code whose link could not be issued yet: the text says that
// it follows; no form is shown again.
struct WebLinkPending {
  std::string text;
};

// The download page's data, the page saying the link follows, or the customer text shown
// with the form again.
using WebVerification = std::variant<WebVerificationResult, std::string, WebLinkPending>;

// Answers a code typed into the form: the conversation named by a valid verification
// token, the code and the phone field as typed. Runs on the request's thread; never
// throws; takes the database mutex itself (the caller must not hold it).
using WebVerifier = std::function<WebVerification(const std::string& session_id, const std::string& code,
                                                  const std::optional<std::string>& phone)>;

// The text of a form that comes before the program is ready to answer it.
inline constexpr const char* kWebNotReadyText = "Sistem henüz hazır değil. Lütfen birkaç saniye sonra tekrar deneyin.";

}  // namespace vellano::delivery
