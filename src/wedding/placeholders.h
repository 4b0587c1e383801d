// The placeholder contact values of a job whose customer contact is still missing.
//
// Jobs created without a contact (discovery of folders without a contact file) carry
// these; no mail is ever sent to the placeholder address, and the conversation engine
// replaces them with the customer's real values once the customer is known. The address
// lies in the reserved ".invalid" domain, so it can never reach a real mailbox.
// Everything here is constant and free of state; any thread may use it.
#pragma once

#include <string_view>

namespace vellano::wedding::placeholders {

inline constexpr std::string_view kEmailLocalPart = "musteri-bekleniyor";
inline constexpr std::string_view kEmailDomain = "vellano.invalid";
inline constexpr std::string_view kEmail = "musteri-bekleniyor@vellano.invalid";
inline constexpr std::string_view kPhone = "+900000000000";

// True when the address is exactly the placeholder address (no trimming, no case folding).
constexpr bool is_placeholder_email(std::string_view email) { return email == kEmail; }

// True when the number is exactly the placeholder phone "+900000000000".
constexpr bool is_placeholder_phone(std::string_view phone) { return phone == kPhone; }

// True when the address mentions the placeholder domain anywhere (the delivery commands
// refuse every such address, not only the exact placeholder).
constexpr bool mentions_placeholder_domain(std::string_view email) {
  return email.find(kEmailDomain) != std::string_view::npos;
}

}  // namespace vellano::wedding::placeholders
