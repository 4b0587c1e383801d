// The studio's conversation commands: the list of conversations, the messages of one, a
// reply typed by the studio, and the editing or removal of messages and conversations.
//
// Every command takes the database mutex itself (the caller must not hold it) and throws
// support::Error with its Turkish sentence, or the database's own error. The commands that
// change or remove stored text clear the dashboard figures while they still hold the
// database mutex (database first, then the cache's mutex).
#pragma once

#include <string>
#include <vector>

#include "commands/rows.h"
#include "db/connection.h"
#include "mail/records.h"
#include "state/app_state.h"

namespace vellano::commands {

// The rows of the conversation commands.
CommandList message_rows();

}  // namespace vellano::commands

namespace vellano::commands::messages {

inline constexpr const char* kEmptyMessageText = "Mesaj boş olamaz";
inline constexpr const char* kSessionNotFoundText = "Konuşma bulunamadı";
inline constexpr const char* kMessageNotFoundText = "Mesaj bulunamadı";
inline constexpr const char* kStoredNotMailedText = "Mesaj kaydedildi ancak e-posta gönderilemedi: {}";

// Command `list_sessions`: the visible ones among the first 100 conversations in list
// order (the limit applies before the visibility filter).
std::vector<mail::MessageSession> list_sessions(state::AppState& state);

// Command `get_session_messages`: the conversation's messages, oldest `created_at` first;
// an unknown conversation gives none. A row that cannot be read throws the database error.
std::vector<mail::Message> get_session_messages(state::AppState& state, const std::string& session_id);

// Command `send_session_message` (long: its e-mail may take a minute). Stores the text,
// trimmed of Unicode white space, as an "outbound" message and touches the conversation's
// `updated_at`, under the database mutex; then, without the mutex, an "email"
// conversation's text is sent to the sender. Any other channel's text is only stored.
// Throws kEmptyMessageText before anything is read, kSessionNotFoundText, and
// kStoredNotMailedText with the sending error when the mail failed (the message stays).
void send_session_message(state::AppState& state, const std::string& session_id, const std::string& content);

// Command `update_message`: the message's text becomes the trimmed content. Throws
// kEmptyMessageText (before the mutex is taken) or kMessageNotFoundText.
void update_message(state::AppState& state, const std::string& message_id, const std::string& content);

// Command `delete_message`. Throws kMessageNotFoundText when no row was deleted.
void delete_message(state::AppState& state, const std::string& message_id);

// Command `delete_session`: the conversation and its messages. Throws
// kSessionNotFoundText when no row was deleted. Deliveries keep their `session_id`.
void delete_session(state::AppState& state, const std::string& session_id);

}  // namespace vellano::commands::messages
