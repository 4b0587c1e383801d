// The assistant's conversations: threads, their messages, the active thread (setting
// `assistant_active_thread_id`) and the store of answered questions.
//
// Every operation that takes the database mutex (db::DbMutex) locks it for its own statements
// and releases it before it returns; the mutex is not re-entrant, so the caller must not
// hold it. Operations that take a connection run under the caller's lock. Each write
// that changes several rows (adoption of old messages, create and prune, append and
// prune, delete, clear, memory and prune) runs in one db::Transaction. Orders and pruning
// go by the stored time, then by insertion (rowid), so equal times keep their order.
// Errors are the database's, except where a text is named.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.h"
#include "db/database.h"

namespace vellano::ai::memory {

inline constexpr const char* kActiveThreadSetting = "assistant_active_thread_id";
inline constexpr const char* kNewThreadTitle = "Yeni sohbet";
inline constexpr const char* kOldPlaceholderTitle = "Önceki sohbet";
inline constexpr const char* kThreadNotFoundText = "Sohbet bulunamadı";

inline constexpr int kMaxThreads = 100;
inline constexpr int kMaxMessagesPerThread = 200;
inline constexpr int kMaxMemoryRows = 500;
inline constexpr int kListLimit = 100;
inline constexpr int kHistoryLimit = 100;

struct AssistantThread {
  std::string id;
  std::string title;
  std::string created_at;
  std::string updated_at;
  std::int64_t message_count = 0;
};

struct AssistantChatMessage {
  std::string role;
  std::string content;
};

// {"id","title","createdAt","updatedAt","messageCount"} and {"role","content"}.
nlohmann::ordered_json to_json(const AssistantThread& t);
nlohmann::ordered_json to_json(const AssistantChatMessage& m);

// Readies the tables the database's schema steps made: creates the index of messages by
// thread when missing, gives messages without a thread one new thread, and retitles
// placeholder titles from first messages.
void ensure_tables(db::Connection& conn);

AssistantThread create_thread(db::DbMutex& db, const std::string& title);
std::vector<AssistantThread> list_threads(db::DbMutex& db, int limit);
void delete_thread(db::DbMutex& db, const std::string& thread_id);
// Empties the threads, their messages and the memory store, and the active setting.
void clear_all_threads(db::DbMutex& db);
std::vector<AssistantChatMessage> load_chat_history(db::DbMutex& db, const std::string& thread_id, int limit);
// Throws kThreadNotFoundText for an unknown thread (nothing stored).
void append_chat_message(db::DbMutex& db, const std::string& thread_id, const std::string& role,
                         const std::string& content);
std::int64_t thread_message_count(db::DbMutex& db, const std::string& thread_id);
void maybe_update_thread_title(db::DbMutex& db, const std::string& thread_id, const std::string& user_message);
std::optional<std::string> get_active_thread_id(db::DbMutex& db);
// Throws kThreadNotFoundText for an unknown thread.
void set_active_thread_id(db::DbMutex& db, const std::string& thread_id);
std::string ensure_active_thread(db::DbMutex& db);
void save_memory(db::DbMutex& db, const std::string& question, const std::string& answer);

// One finished exchange, stored at once: the title when the thread had no message yet,
// the question, the reply, the thread's `updated_at` and the active thread, in one
// transaction (all or nothing), then the memory pair (its failure keeps the exchange).
// Throws kThreadNotFoundText for an unknown thread, else the database error.
void store_exchange(db::DbMutex& db, const std::string& thread_id, const std::string& question,
                    const std::string& reply);

// Internal steps, under the caller's lock.
bool thread_exists(db::Connection& conn, const std::string& thread_id);
std::string first_message_title(db::Connection& conn, const std::string& thread_id);
std::optional<std::string> read_setting(db::Connection& conn);
void write_setting(db::Connection& conn);

// Pure.
std::string title_from_message(std::string_view text);
std::string truncate_title(std::string_view text);
std::string extract_keywords(std::string_view question);

}  // namespace vellano::ai::memory
