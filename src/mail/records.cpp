/*
 * Turns the two conversation records into JSON by way of a table for each, which pairs every JSON
 * key with the member it is read from; to_json hands the table to the shared writer.
 */
#include "mail/records.h"

#include <tuple>

#include "db/record_fields.h"

namespace vellano::mail {

namespace {

using db::record_fields::field;

struct MessageSessionTable {
  using Record = MessageSession;
  using R = MessageSession;
  static constexpr const char* kName = "MessageSession";
  // The order here is the order of the keys in the output, and the quoted names are the keys
  // themselves, so renaming a member leaves the JSON unchanged.
  static constexpr auto kFields = std::make_tuple(
      field("id", &R::id), field("channel", &R::channel), field("sender_id", &R::sender_id),
      field("wedding_id", &R::wedding_id), field("state", &R::state), field("attempt_count", &R::attempt_count),
      field("created_at", &R::created_at), field("updated_at", &R::updated_at),
      field("wedding_label", &R::wedding_label));
};

struct MessageTable {
  using Record = Message;
  using R = Message;
  static constexpr const char* kName = "Message";
  static constexpr auto kFields =
      std::make_tuple(field("id", &R::id), field("session_id", &R::session_id), field("direction", &R::direction),
                      field("content", &R::content), field("created_at", &R::created_at));
};

}  // namespace

nlohmann::ordered_json to_json(const MessageSession& v) { return db::record_fields::write<MessageSessionTable>(v); }
nlohmann::ordered_json to_json(const Message& v) { return db::record_fields::write<MessageTable>(v); }

}  // namespace vellano::mail
