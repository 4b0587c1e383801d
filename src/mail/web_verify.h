// The web verification: the customer's code typed into the download server's form, run
// through the conversation's own steps with the channel "web".
#pragma once

#include <optional>
#include <string>

#include "delivery/web_verification.h"
#include "mail/decision.h"
#include "mail/services.h"

namespace vellano::mail::handler {

// The download page's data, and the page after a confirmed code whose link could not be
// issued yet (its text is CustomerCopy::link_follows_message). The download server shows
// them, so they are its types.
using WebVerificationResult = delivery::WebVerificationResult;
using WebLinkPending = delivery::WebLinkPending;

inline constexpr const char* kBadCodeFormatText = "Lütfen 6 haneli doğrulama kodunu girin.";
inline constexpr const char* kPhoneMissingText = "Telefon numaranızı girin.";
inline constexpr const char* kSessionMissingText = "Oturum bulunamadı.";
inline constexpr const char* kCodeRefusedText = decision::kWebCodeRefusedText;
inline constexpr const char* kNoDeliveryText = "Teslimat oluşturulamadı.";
inline constexpr const char* kNoLinkText = "Teslimat oluşturuldu ancak indirme linki alınamadı.";
inline constexpr const char* kBadLinkText = "İndirme bağlantısı geçersiz.";
inline constexpr const char* kWebFailureText =
    "Şu an işleminizi tamamlayamadık. Lütfen birkaç dakika sonra tekrar deneyin veya stüdyonuzla iletişime geçin.";

// The download page's data, the page saying the link follows, or the customer text for the
// form. The code's form and a phone that is not blank are checked before anything is read,
// so a mistyped form never uses up the code. The phone decides nothing else: it is compared
// with nothing and stored nowhere; the code to the address on record is the proof. The form
// then runs the conversation's decision with the channel "web" (a code is right only for its
// own conversation), nothing typed is written onto the job, and a gate refusal sends the
// conversation back to the search as in the chat. A conversation owed its link (see
// send_pending_link) takes the code it confirmed again: the link goes now when it can,
// otherwise the page says it follows; after the link went, the same code shows the
// conversation's delivery again. Any other code there is refused and counted. Of two forms
// with the right code one makes the delivery; the other shows it too, or is refused when it
// lost the code before that one kept it. Never throws. Takes the database mutex for its steps; the
// caller must not hold it.
delivery::WebVerification handle_web_verification(
    const Services& services, const std::string& session_id, const std::string& code,
    const std::optional<std::string>& phone);

}  // namespace vellano::mail::handler
