/*
 * Feeds one customer message to the mail handler as a long command and writes the handler's result
 * as a JSON object with a fixed set of keys.
 */
#include "commands/conversation.h"

namespace vellano::commands {

nlohmann::ordered_json process_message_result_json(const mail::handler::ProcessMessageResult& r) {
  // ordered_json keeps the order of insertion, so the order of these assignments is the order of
  // the keys in the answer. An absent id is written as null and its key stays.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["session_id"] = r.session_id;
  j["reply"] = r.reply;
  j["state"] = r.state;
  j["wedding_id"] = r.wedding_id ? nlohmann::ordered_json(*r.wedding_id) : nlohmann::ordered_json(nullptr);
  j["delivery_id"] = r.delivery_id ? nlohmann::ordered_json(*r.delivery_id) : nlohmann::ordered_json(nullptr);
  j["dev_otp"] = nullptr;
  return j;
}

CommandList conversation_rows() {
  return {
      long_running("process_inbound_message", "İşlem iptal: {}",
                   {key("channel", Kind::Text, Required), key("senderId", Kind::Text, Required),
                    key("content", Kind::Text, Required)},
                   [](const Args& a) -> LongWork {
                     return [channel = a.text("channel"), sender = a.text("senderId"),
                             content = a.text("content")](CommandContext& c) {
                       // A named local, so the copied state lives until the handler has returned.
                       state::AppState bg = c.state.clone_for_background();
                       return process_message_result_json(
                           mail::handler::handle_inbound_message(mail::services_of(bg), channel, sender, content));
                     };
                   }),
  };
}

}  // namespace vellano::commands
