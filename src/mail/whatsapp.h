// The WhatsApp relay client: the studio's WhatsApp texts go out through the relay service
// at the `relay_url` setting.
#pragma once

#include <string>

#include "mail/settings.h"

namespace vellano::mail::whatsapp {

inline constexpr const char* kRelayUrlMissingText = "Relay sunucu adresi yapılandırılmamış";

// Sends one WhatsApp text to a recipient number through the relay. Takes no lock; may be
// called with or without the database mutex held. Throws support::Error with a Turkish
// text when the text did not go out.
void send_whatsapp_message(const smtp::AppSettings& settings, const std::string& to, const std::string& text);

}  // namespace vellano::mail::whatsapp
