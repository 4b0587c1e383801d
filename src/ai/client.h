// One chat-completion request in the OpenAI request and response format, to the provider
// the settings choose: Groq, Gemini's OpenAI-compatible interface, OpenAI, or the vendor
// service's relay ("bundled"). Also the provider check, the settings screen's connection
// test and the Turkish sentences for AI errors.
//
// Nothing is kept between calls. Every call blocks its thread for the network (up to the
// time-out per attempt, plus the rate-limit waits) and must not run under the database
// mutex: the relay takes it itself to read or make its credential.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.h"
#include "db/database.h"
#include "settings/settings.h"

namespace vellano::ai::client {

// The secret setting holding the studio's credential for the relay.
inline constexpr const char* kRelaySecretSetting = "ai_relay_secret";
inline constexpr const char* kMissingServiceUrlText = "Dahil AI için Vellano servis adresi gerekli";
inline constexpr const char* kBadServiceUrlText = "Vellano servis adresi https:// ile başlamalı";

// Where requests go and how long they may take. Only test builds change it; there the
// defaults point at a closed port on 127.0.0.1, so no test reaches a real service.
struct Config {
  std::string groq_base;
  std::string gemini_base;
  std::string openai_base;
  std::chrono::milliseconds timeout{30'000};
  // The rate-limit wait; the real one sleeps.
  std::function<void(std::chrono::milliseconds)> sleep;
};

struct ChatOptions {
  std::optional<std::string> model;  // sent unchanged instead of the configured model
  std::optional<std::uint32_t> max_tokens;
};

struct ToolFunction {
  std::string name;
  std::string arguments;
};
struct ToolCall {
  ToolFunction function;
};
struct ChatMessage {
  std::optional<std::string> content;
  std::optional<std::vector<ToolCall>> tool_calls;
};
struct ChatChoice {
  ChatMessage message;
};
struct ChatResponse {
  std::vector<ChatChoice> choices;
};

// Strict decoding of a reply body; throws support::Error naming the record
// ("invalid type: ..., expected struct ChatResponse", "missing field `choices`").
ChatResponse decode_chat_response(const nlohmann::json& body);

// The settings record for AI calls: everything but the secrets from the settings table,
// then by get_setting only the chosen provider's key (and `openai_api_key` first when no
// `ai_provider` row exists, so the provider fill-in and the model rule match
// load_settings). A refusing secret store fails only when that key is needed. Caller
// holds the database mutex.
settings::AppSettings load_ai_settings(db::Connection& conn);

// The model requests of the program: one object, held by the application state, that
// keeps its configuration and nothing of the calls. Any thread may use it at any time.
class Client {
 public:
  // The providers' own addresses (a closed port on 127.0.0.1 in test builds), 30 s per
  // attempt, rate-limit waits slept.
  Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A copy of the configuration, taken under the object's own mutex (never held with
  // another lock).
  Config config() const;
#ifdef VELLANO_TEST_BUILD
  // Replaces the configuration for the calls that start from now on (tests' stubs,
  // time-out and waits); a config without a sleep sleeps for real.
  void set_config(Config config);
#endif

  // Sends the request (four attempts at most on 429) and decodes the reply. Throws
  // support::Error: the configuration texts, transport_failure_text's sentence for a
  // request that got no answer (libcurl's words go to the log), "error decoding response
  // body: …" or "AI isteği başarısız ({status}): {body}" (body cut to 500 characters, key
  // and credential replaced by "…"). Caller holds no lock.
  ChatResponse chat_completion_opts(const settings::AppSettings& settings, db::DbMutex& db,
                                    const nlohmann::json& messages, const std::optional<nlohmann::json>& tools,
                                    const ChatOptions& options) const;

  // The settings screen's AI test: its text, or throws support::Error with the sentence
  // for the user. Caller holds no lock.
  std::string test_ai_connection(const settings::AppSettings& settings, db::DbMutex& db) const;

 private:
  mutable std::mutex mu_;
  Config config_;
};

// Whether the chosen provider can be asked. For "bundled" this obtains the installation
// identifier (a file in the data folder). Caller holds no lock.
bool ai_is_configured(const settings::AppSettings& settings);

std::string default_model_for_provider(const std::string& provider);

// The studio's text for a request that got no answer, chosen by libcurl's code (the
// resolver's failure included): what went wrong and what to check, all in Turkish.
// libcurl's own (English) words are not part of it: the request writes them to the log.
std::string transport_failure_text(int curl_code);

// Whether the text is one that transport_failure_text gives.
bool is_transport_failure_text(std::string_view text);

// The Turkish sentence for an AI error, from its outermost message.
std::string human_ai_error(const std::exception& error);
std::string human_ai_error_text(const std::string& text);

// Whether a failure of chat_completion_opts was the provider's rate limit (the request
// marks it on its error; any other exception is read from its message).
bool is_rate_limited(const std::exception& error);

// The longest wait slept; a longer one fails the call at once with the 429 text.
inline constexpr std::chrono::milliseconds kMaxRateLimitWait{30'000};
// The longest wait rate_limit_wait gives: a day.
inline constexpr std::chrono::milliseconds kRateLimitWaitCeiling{86'400'000};

// The wait after a 429 of attempt n (1–3): "try again in " followed by a duration
// ("250ms", "7.66s", "6m0s"; a bare number is seconds) replaces n × 2.5 s; 0.75 s is
// added. A wait of kRateLimitWaitCeiling or more (a number too large for a double
// included) gives kRateLimitWaitCeiling. Pure.
std::chrono::milliseconds rate_limit_wait(int attempt, const std::string& body);

}  // namespace vellano::ai::client
