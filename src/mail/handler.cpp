#include "mail/handler.h"

#include "support/error.h"
#include "support/log.h"
#include "turkish/text.h"

namespace vellano::mail::handler {

nlohmann::json to_json(const ProcessMessageResult& r) {
  nlohmann::json j = nlohmann::json::object();
  j["session_id"] = r.session_id;
  j["reply"] = r.reply;
  j["state"] = r.state;
  j["wedding_id"] = r.wedding_id ? nlohmann::json(*r.wedding_id) : nlohmann::json(nullptr);
  j["delivery_id"] = r.delivery_id ? nlohmann::json(*r.delivery_id) : nlohmann::json(nullptr);
  j["dev_otp"] = nullptr;
  return j;
}

ProcessMessageResult handle_inbound_message(app::AppState&, const std::string&, const std::string&,
                                            const std::string&, const IntakeClaim&) {
  // The conversation engine is not part of this build yet: no message is taken in.
  throw support::Error("Müşteri mesajları bu sürümde yanıtlanamıyor.");
}

std::variant<WebVerificationResult, std::string> handle_web_verification(const app::AppState& state,
                                                                          const std::string& session_id,
                                                                          const std::string& code,
                                                                          const std::optional<std::string>& phone) {
  // The code is checked before anything is read, so a malformed code never counts.
  const std::string_view c = turkish::trim_unicode_space(code);
  bool six_digits = c.size() == 6;
  for (char ch : c) six_digits = six_digits && ch >= '0' && ch <= '9';
  if (!six_digits) return std::string(kBadCodeFormatText);
  if (!phone || turkish::trim_unicode_space(*phone).empty()) return std::string(kPhoneMissingText);
  try {
    auto guard = state.db->lock();
    auto st = guard->prepare("SELECT channel, sender_id, wedding_id FROM message_sessions WHERE id = ?1");
    st.bind(1, session_id);
    if (!st.step()) return std::string(kSessionMissingText);
  } catch (const std::exception& e) {
    support::log_line("Web doğrulaması oturumu okunamadı: {}", e.what());
    return std::string(kSessionMissingText);
  }
  return std::string(kVerificationUnavailableText);
}

}  // namespace vellano::mail::handler
