/*
 * Saves the WhatsApp connection settings, reports their status and tests the relay. Configuring
 * rewrites four fields of the stored settings record and then answers with the same status call
 * the status command uses. The relay test runs on the pool, the other two on the command thread.
 */
#include "commands/whatsapp.h"

#include "settings/settings.h"

namespace vellano::commands::whatsapp {

mail::whatsapp::WhatsAppStatus configure_whatsapp(state::AppState& state, const std::string& phone_id,
                                                  const std::string& token, const std::string& relay_url,
                                                  const std::string& relay_api_key) {
  {
    auto g = state.db->lock();
    // The whole record is loaded and saved again under one lock, so the other settings keep their
    // values and no other user of the mutex can save in between and be overwritten.
    auto s = vellano::settings::load_settings(g.conn());
    // The four values are taken as they come: an empty text replaces what was stored and does not
    // mean "keep the old one".
    s.whatsapp_phone_id = phone_id;
    s.whatsapp_token = token;
    s.relay_url = relay_url;
    s.relay_api_key = relay_api_key;
    vellano::settings::save_settings(g.conn(), s);
  }
  // Called after the block has released the lock, since the status call is given the mutex itself
  // and not an open connection.
  return get_whatsapp_status(state);
}

mail::whatsapp::WhatsAppStatus get_whatsapp_status(state::AppState& state) {
  return mail::whatsapp::get_whatsapp_status(*state.db);
}

std::string test_whatsapp_relay(state::AppState& state) { return mail::whatsapp::test_relay_connection(*state.db); }

}  // namespace vellano::commands::whatsapp

namespace vellano::commands {

CommandList whatsapp_rows() {
  namespace w = whatsapp;
  using C = CommandContext;
  return {
      sync("configure_whatsapp",
           {key("phoneId", Kind::Text, Required), key("token", Kind::Text, Required),
            key("relayUrl", Kind::Text, Required), key("relayApiKey", Kind::Text, Required)},
           [](C& c, const Args& a) {
             // Read in the declared order, so the first missing key is the one reported.
             std::string phone = a.text("phoneId");
             std::string token = a.text("token");
             std::string url = a.text("relayUrl");
             std::string key = a.text("relayApiKey");
             return mail::whatsapp::to_json(w::configure_whatsapp(c.state, phone, token, url, key));
           }),
      sync("get_whatsapp_status", {},
           [](C& c, const Args&) { return mail::whatsapp::to_json(w::get_whatsapp_status(c.state)); }),
      // On the pool: a slow relay would hold every synchronous command.
      long_running("test_whatsapp_relay", "İşlem iptal: {}", {},
                   [](const Args&) -> LongWork {
                     return [](C& c) { return nlohmann::ordered_json(w::test_whatsapp_relay(c.state)); };
                   }),
  };
}

}  // namespace vellano::commands
