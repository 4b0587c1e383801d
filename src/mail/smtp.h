// Outbound e-mail: every mail the system sends, from the studio's own account.
//
// Sending is not part of this build yet: a mail is checked as it will be (a recipient
// address, never the placeholder domain) and then refused as when no mail account is
// set up. Any thread; no lock (the caller must not hold the database mutex).
#pragma once

#include <cstdint>
#include <string>

#include "mail/settings.h"

namespace vellano::mail::smtp {

inline constexpr const char* kSmtpNotConfiguredText = "SMTP ayarları yapılandırılmamış";

// The mail that carries a delivery's download link to `recipient`, naming the job by
// `label`. Throws support::Error with one Turkish sentence: "Geçerli bir alıcı e-posta
// adresi gerekli" for a blank recipient or one without "@", the placeholder refusal for
// the placeholder domain, else kSmtpNotConfiguredText.
void send_delivery_email(const AppSettings& settings, const std::string& recipient, const std::string& label,
                         std::int64_t photo_count, std::int64_t video_count, const std::string& link);

}  // namespace vellano::mail::smtp
