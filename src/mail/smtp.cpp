#include "mail/smtp.h"

#include <fmt/format.h>

#include "support/error.h"
#include "turkish/text.h"
#include "wedding/placeholders.h"

namespace vellano::mail::smtp {

namespace {

void check_recipient(const std::string& recipient) {
  const std::string_view r = turkish::trim_unicode_space(recipient);
  if (r.empty() || r.find('@') == std::string_view::npos) {
    throw support::Error("Geçerli bir alıcı e-posta adresi gerekli");
  }
  if (r.find(wedding::placeholders::kEmailDomain) != std::string_view::npos) {
    throw support::Error(fmt::format("Bu adrese e-posta gönderilemez ({}@…). Önce kayda gerçek müşteri e-postası girin.",
                                     wedding::placeholders::kEmailLocalPart));
  }
}

}  // namespace

void send_delivery_email(const AppSettings&, const std::string& recipient, const std::string&, std::int64_t,
                         std::int64_t, const std::string&) {
  check_recipient(recipient);
  throw support::Error(kSmtpNotConfiguredText);
}

}  // namespace vellano::mail::smtp
