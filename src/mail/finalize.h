// The finalisation: once the writer is proved to be the job's customer, the delivery gate,
// the delivery itself, the delivery e-mail and the reply with the link.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "customer_copy/customer_copy.h"
#include "mail/reply.h"
#include "mail/services.h"
#include "settings/settings.h"

namespace vellano::mail::handler {

// The delivery gate: none when a delivery of the job may go out for this conversation,
// otherwise the customer text refusing it. Never throws.
std::optional<std::string> ensure_delivery_allowed(const Services& services, const std::string& session_id,
                                                   const std::optional<std::string>& wedding_id,
                                                   const settings::AppSettings& settings);

// The text finalisation fails with when the conversation is not (or no longer) verified
// and has no delivery of its own.
inline constexpr const char* kNotVerifiedText = "Bu konuşma için teslimat başlatılamadı: doğrulama tamamlanmadı.";

// The conversation's answer when the web form was completed for a sender who is not on the
// job's record: the link went to the address on record, not to this conversation.
inline constexpr const char* kLinkToRecordText =
    "Doğrulama, kayıtlı e-posta adresi üzerinden tamamlandı. İndirme bağlantısı kayıtlı e-posta adresine "
    "gönderildi.";

// Makes the delivery of a verified conversation: gate, contact check, rescan, public
// address, delivery, delivery e-mail, the reply, and "DELIVERED". The counts told are the
// package's (the job's photos and videos after the rescan). The delivery e-mail goes to
// the e-mail sender in the chat and, with `web` (a code confirmed on the web form, which
// proves the mailbox on record), to the job's address on record; the reply carries the
// link only for a proved sender (in the chat always; with `web` a sender whose address or
// number is on record), otherwise it says the link went to the address on record. The
// "DELIVERED" write drops the conversation's owed-link mark and its wait (see
// send_pending_link); a failure to get the public address is of the kind
// LinkUnreachable, whatever its text. One delivery per conversation: the conversation
// must be "VERIFIED"; a call while another runs for it waits (holding no lock) and returns
// that one's result or error; a call after it returns the delivery made for the
// conversation. Throws support::Error with a customer text or the failing step's error.
ProcessMessageResult finalize_delivery_inner(const Services& services, const std::string& session_id,
                                             const std::string& channel, const std::string& sender,
                                             const std::optional<std::string>& wedding_id, bool web);
ProcessMessageResult finalize_delivery_inner(const Services& services, const std::string& session_id,
                                             const std::string& channel, const std::string& sender,
                                             const std::optional<std::string>& wedding_id, bool web,
                                             const StepSettings& settings);

// The customer text for a failure of finalisation (its outermost message). Pure.
std::string friendly_delivery_error(const std::exception& error, const customer_copy::CustomerCopy& copy);

}  // namespace vellano::mail::handler
