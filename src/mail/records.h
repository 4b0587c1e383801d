// The records of the conversations as the conversation list gives them to the front end:
// one conversation with its job's label, and one message of it. Each has its JSON form
// (db/record_fields.h: keys in field order, an optional without a value as null). Pure;
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vellano::mail {

struct MessageSession {
  std::string id;
  std::string channel;
  std::string sender_id;
  std::optional<std::string> wedding_id;
  std::string state;
  std::int64_t attempt_count = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> wedding_label;
};

struct Message {
  std::string id;
  std::string session_id;
  std::string direction;
  std::string content;
  std::string created_at;
};

nlohmann::ordered_json to_json(const MessageSession& v);
nlohmann::ordered_json to_json(const Message& v);

}  // namespace vellano::mail
