// The front-end commands of the WhatsApp settings: store them, show their status, test the
// relay.
//
// configure_whatsapp and get_whatsapp_status answer on the command thread and take the
// database mutex briefly; test_whatsapp_relay waits for the relay (up to 10 s for its
// health address and 15 s for a registration), so the command table runs it on the
// blocking pool. None of them may be called under the database mutex.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "commands/rows.h"
#include "mail/whatsapp.h"
#include "state/app_state.h"

namespace vellano::commands {

// The rows: configure_whatsapp, get_whatsapp_status (sync), test_whatsapp_relay (long).
CommandList whatsapp_rows();

}  // namespace vellano::commands

namespace vellano::commands::whatsapp {

// Stores the four values as given (not trimmed) with the whole settings record and
// returns the fresh status. Throws the save's support::Error; the stored client id stays.
mail::whatsapp::WhatsAppStatus configure_whatsapp(state::AppState& state, const std::string& phone_id,
                                                  const std::string& token, const std::string& relay_url,
                                                  const std::string& relay_api_key);

// mail::whatsapp::get_whatsapp_status of the state's database; never throws.
mail::whatsapp::WhatsAppStatus get_whatsapp_status(state::AppState& state);

// The confirmation text of mail::whatsapp::test_relay_connection, or its support::Error.
std::string test_whatsapp_relay(state::AppState& state);

}  // namespace vellano::commands::whatsapp
