#include "mail/whatsapp.h"

#include "support/error.h"

namespace vellano::mail::whatsapp {

void send_whatsapp_message(const smtp::AppSettings&, const std::string&, const std::string&) {
  // The relay client is not part of this build yet: nothing can be sent, as with a relay
  // whose address was never set.
  throw support::Error(kRelayUrlMissingText);
}

}  // namespace vellano::mail::whatsapp
