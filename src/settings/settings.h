// The studio's settings record, built on the key/value settings store: one key per field,
// under the field's own name.
//
// Every function takes the one connection whose database mutex the caller holds. Nothing
// here caches the record: each load reads the store again.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/connection.h"

namespace vellano::settings {

// The vendor service's built-in base address, the default of `service_url`.
inline constexpr const char* kDefaultServiceUrl = "https://api.vellano.app";
// The IMAP host that a save fills in for a Gmail SMTP host.
inline constexpr const char* kGmailImapHost = "imap.gmail.com";

// Field order is the JSON key order, the save's write order and the array form's order.
// A default-constructed record holds the defaults; AppSettings::defaults() names them.
struct AppSettings {
  std::string smtp_host;
  std::uint16_t smtp_port = 587;
  std::string smtp_user;
  std::string smtp_password;
  std::string smtp_from;
  std::string imap_host;
  std::uint16_t imap_port = 993;
  std::string imap_user;
  std::string imap_password;
  std::string ai_provider = "bundled";
  std::string gemini_api_key;
  std::string groq_api_key;
  std::string openai_api_key;
  std::string openai_model = "gemini-2.5-flash";
  std::string photographer_name;
  std::string photographer_email;
  std::string profile_image_path;
  std::string relay_url;
  std::string relay_api_key;
  std::string whatsapp_phone_id;
  std::string whatsapp_token;
  std::string service_url = kDefaultServiceUrl;
  std::string public_download_url;
  std::string ngrok_authtoken;
  bool dark_mode = false;
  std::string workspace_preset = "wedding";
  std::string tunnel_provider = "auto";
  std::string cloudflared_token;
  std::string cloudflared_url;

  // The record with every field at its default (the same as AppSettings{}).
  static AppSettings defaults() { return AppSettings{}; }

  bool operator==(const AppSettings&) const = default;
};

// The fields whose values live in the secret store (platform/secret_store.h), in
// declaration order. The record carries them only between the core and its own window.
inline constexpr std::array<std::string_view, 9> kSecretFields = {
    "smtp_password",   "imap_password",  "gemini_api_key",  "groq_api_key",      "openai_api_key",
    "relay_api_key",   "whatsapp_token", "ngrok_authtoken", "cloudflared_token",
};

// Reads the 29 keys and applies defaults, the port and dark-mode rules, the provider
// fill-in from `openai_api_key`, the model rule and the public-address normaliser.
// Throws the database or secret-store error of a read that fails (a failed read is never
// taken for a missing key). Caller holds the database mutex.
AppSettings load_settings(db::Connection& conn);

// load_settings with every secret field left empty, read from the settings table alone:
// the secret store is never asked, so a locked or refusing store does not fail it. For
// readers that need only the preset, names, hosts and addresses. The provider fill-in from
// `openai_api_key` cannot apply (the key is not read). Throws the database error of a read
// that fails. Caller holds the database mutex.
AppSettings load_settings_without_secrets(db::Connection& conn);

// Writes all 29 keys, all or nothing. Fill-ins (smtp_from, imap_user, imap_password from
// the SMTP account; Gmail's IMAP host) work on a copy; the model rule and the address
// normaliser apply. Every secret (the record's and the others, carried over) is written
// under a new generation first; the table keys and the new generation number
// (settings::store::kSecretsGenerationKey) follow in one transaction, whose commit is
// the save's one commit point; after it the older generation's items are removed (a
// failure there is logged; the next start removes them). On a failure before the commit
// the transaction is rolled back, the new generation's items are removed and the error is
// thrown: the old set stays whole. `before_writes`, when given, runs inside that
// transaction before the table keys, so work that must stand or fall with the save (the
// workspace reset) shares its rollback; the caller opens no transaction around it. Caller
// holds the database mutex.
void save_settings(db::Connection& conn, const AppSettings& settings,
                   const std::function<void(db::Connection&)>& before_writes = {});

#ifdef VELLANO_TEST_BUILD
namespace testing {
// Called at the numbered steps of every save: 1 all read, 2 new secrets written, 3 rows
// written (before the commit), 4 committed, 5 old secrets removed. A hook that throws
// fails the save there; one that ends the process stands for a kill. Empty: none.
void set_save_step_hook(std::function<void(int step)> hook);
}  // namespace testing
#endif

// The chosen model for a provider: trimmed of Unicode white space; for "groq", "openai",
// "gemini" and "bundled" a model outside the provider's list becomes its first model
// (exact, case-sensitive); any other provider keeps the trimmed model. Pure.
std::string normalize_ai_model(const std::string& provider, const std::string& model);

// One object with the 29 keys in declaration order; ports as integers, dark_mode as a
// boolean, everything else as strings.
nlohmann::ordered_json to_json(const AppSettings& settings);

// Strict reader: an object with all 29 keys (unknown keys ignored; strings, u16 ports and
// a boolean dark_mode, no null) or an array of 29 values in order. Throws support::Error
// with the reader's wording ("missing field `x`", "invalid type: ..., expected u16",
// "invalid length 28, expected struct AppSettings with 29 elements", ...). Applies no
// defaults or fill-ins.
AppSettings app_settings_from_json(const nlohmann::json& value);

// As above, from JSON text; a key given twice fails with "duplicate field `x`".
AppSettings app_settings_from_json_text(std::string_view text);

}  // namespace vellano::settings
