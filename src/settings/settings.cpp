#include "settings/settings.h"

#include <cstdio>
#include <functional>
#include <string_view>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "db/connection.h"
#include "platform/secret_store.h"
#include "public_address/address.h"
#include "settings/store.h"
#include "support/crash_point.h"
#include "support/error.h"
#include "support/json.h"
#include "support/log.h"
#include "turkish/text.h"

namespace vellano::settings {

namespace {

using settings::store::get_setting;

// Unsigned decimal with one optional leading "+", nothing else, at most 65535.
std::optional<std::uint16_t> parse_port(const std::string& s) {
  std::size_t i = (!s.empty() && s[0] == '+') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(s[i] - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// One field of the record: its key (also its JSON key) and its member.
struct SettingField {
  const char* key;
  std::variant<std::string AppSettings::*, std::uint16_t AppSettings::*, bool AppSettings::*> member;
};

// The 29 fields in declaration order: the one list that the load, the save, the writer and
// the strict reader walk.
const std::array<SettingField, 29> kFields{{
    {"smtp_host", &AppSettings::smtp_host},
    {"smtp_port", &AppSettings::smtp_port},
    {"smtp_user", &AppSettings::smtp_user},
    {"smtp_password", &AppSettings::smtp_password},
    {"smtp_from", &AppSettings::smtp_from},
    {"imap_host", &AppSettings::imap_host},
    {"imap_port", &AppSettings::imap_port},
    {"imap_user", &AppSettings::imap_user},
    {"imap_password", &AppSettings::imap_password},
    {"ai_provider", &AppSettings::ai_provider},
    {"gemini_api_key", &AppSettings::gemini_api_key},
    {"groq_api_key", &AppSettings::groq_api_key},
    {"openai_api_key", &AppSettings::openai_api_key},
    {"openai_model", &AppSettings::openai_model},
    {"photographer_name", &AppSettings::photographer_name},
    {"photographer_email", &AppSettings::photographer_email},
    {"profile_image_path", &AppSettings::profile_image_path},
    {"relay_url", &AppSettings::relay_url},
    {"relay_api_key", &AppSettings::relay_api_key},
    {"whatsapp_phone_id", &AppSettings::whatsapp_phone_id},
    {"whatsapp_token", &AppSettings::whatsapp_token},
    {"service_url", &AppSettings::service_url},
    {"public_download_url", &AppSettings::public_download_url},
    {"ngrok_authtoken", &AppSettings::ngrok_authtoken},
    {"dark_mode", &AppSettings::dark_mode},
    {"workspace_preset", &AppSettings::workspace_preset},
    {"tunnel_provider", &AppSettings::tunnel_provider},
    {"cloudflared_token", &AppSettings::cloudflared_token},
    {"cloudflared_url", &AppSettings::cloudflared_url},
}};

template <typename... Fn>
struct Overloaded : Fn... {
  using Fn::operator()...;
};
template <typename... Fn>
Overloaded(Fn...) -> Overloaded<Fn...>;

// The stored text of a field: ports in decimal, the flag as "true" or "false".
std::string stored_text(const AppSettings& s, const SettingField& f) {
  return std::visit(Overloaded{
                        [&](std::string AppSettings::*m) { return s.*m; },
                        [&](std::uint16_t AppSettings::*m) { return std::to_string(s.*m); },
                        [&](bool AppSettings::*m) { return std::string(s.*m ? "true" : "false"); },
                    },
                    f.member);
}

// A stored text taken into its field: a port only when it parses (else the default
// stays), the flag true exactly for "true".
void take_stored(AppSettings& s, const SettingField& f, const std::string& v) {
  std::visit(Overloaded{
                 [&](std::string AppSettings::*m) { s.*m = v; },
                 [&](std::uint16_t AppSettings::*m) {
                   if (auto p = parse_port(v)) s.*m = *p;
                 },
                 [&](bool AppSettings::*m) { s.*m = (v == "true"); },
             },
             f.member);
}

// The 29 keys with their stored text, in declaration order.
std::vector<std::pair<const char*, std::string>> to_rows(const AppSettings& s) {
  std::vector<std::pair<const char*, std::string>> rows;
  rows.reserve(kFields.size());
  for (const SettingField& f : kFields) rows.emplace_back(f.key, stored_text(s, f));
  return rows;
}

#ifdef VELLANO_TEST_BUILD
std::function<void(int)> g_save_step_hook;
#endif

// A numbered step of a save, where the test build can stop it (throw, or end the process
// as a kill would).
void save_step([[maybe_unused]] int step) {
#ifdef VELLANO_TEST_BUILD
  if (g_save_step_hook) g_save_step_hook(step);
#endif
}

// Removes secret items, ignoring failures: what is left is removed at the next start.
void remove_quietly(platform::secret_store::SecretStore& store, const std::vector<std::string>& keys) {
  try {
    store.remove_many(keys);
  } catch (const std::exception& e) {
    support::log_line("Eski gizli ayarlar silinemedi; bir sonraki açılışta silinecek: {}", e.what());
  }
}

}  // namespace

std::string normalize_ai_model(const std::string& provider, const std::string& model) {
  struct Rule {
    std::vector<std::string_view> providers;
    std::vector<std::string_view> models;
  };
  static const std::vector<Rule> rules = {
      {{"groq"}, {"llama-3.3-70b-versatile", "llama-3.1-8b-instant", "llama-3.1-70b-versatile"}},
      {{"openai"}, {"gpt-4o-mini", "gpt-4o", "gpt-4.1-mini"}},
      {{"gemini", "bundled"}, {"gemini-2.5-flash", "gemini-2.5-flash-lite", "gemini-2.0-flash"}},
  };
  const std::string trimmed(turkish::trim_unicode_space(model));
  for (const auto& rule : rules) {
    bool applies = false;
    for (auto p : rule.providers) applies = applies || p == provider;
    if (!applies) continue;
    for (auto m : rule.models) {
      if (m == trimmed) return trimmed;
    }
    return std::string(rule.models.front());
  }
  return trimmed;
}

namespace {

AppSettings load_fields(db::Connection& conn, bool with_secrets) {
  AppSettings s = AppSettings::defaults();
  bool provider_stored = false;
  bool address_stored = false;
  for (const SettingField& f : kFields) {
    if (!with_secrets && settings::store::is_secret_key(f.key)) continue;
    const std::optional<std::string> v = get_setting(conn, f.key);
    if (!v) continue;
    take_stored(s, f, *v);
    const std::string_view key = f.key;
    provider_stored = provider_stored || key == "ai_provider";
    address_stored = address_stored || key == "public_download_url";
  }
  // A stored OpenAI key decides the provider when none is stored.
  if (!provider_stored && !s.openai_api_key.empty()) s.ai_provider = "openai";
  s.openai_model = normalize_ai_model(s.ai_provider, s.openai_model);
  if (address_stored) s.public_download_url = public_address::normalize_public_download_base(s.public_download_url);
  return s;
}

}  // namespace

AppSettings load_settings(db::Connection& conn) { return load_fields(conn, true); }

AppSettings load_settings_without_secrets(db::Connection& conn) { return load_fields(conn, false); }

void save_settings(db::Connection& conn, const AppSettings& settings,
                   const std::function<void(db::Connection&)>& before_writes) {
  AppSettings s = settings;
  if (s.smtp_from.empty() && !s.smtp_user.empty()) s.smtp_from = s.smtp_user;
  if (s.imap_user.empty() && !s.smtp_user.empty()) s.imap_user = s.smtp_user;
  if (s.imap_password.empty() && !s.smtp_password.empty()) s.imap_password = s.smtp_password;
  if (s.imap_host.empty() && s.smtp_host.find("gmail") != std::string::npos) {
    s.imap_host = kGmailImapHost;
    if (s.imap_port == 0) s.imap_port = 993;
  }
  s.openai_model = normalize_ai_model(s.ai_provider, s.openai_model);
  s.public_download_url = public_address::normalize_public_download_base(s.public_download_url);
  const auto rows = to_rows(s);

  namespace settings_store = settings::store;
  // Secrets cannot join the database transaction: the whole new set goes under a new
  // generation first, the table rows and the generation number commit together (the one
  // commit point), and only then does the old generation go. A kill at any moment leaves
  // the database naming a whole set; the other one is removed at the next start.
  // Inside a caller's transaction the commit below would be a savepoint's release, and
  // the old secrets would go before anything is really committed.
  if (conn.transaction_depth() != 0) throw support::Error("Ayarlar açık bir veritabanı işleminin içinde kaydedilemez");
  auto store = platform::secret_store::instance();
  const std::uint64_t old_gen = settings_store::secrets_generation(conn);
  const std::uint64_t new_gen = old_gen + 1;
  std::vector<std::pair<std::string, std::string>> next;
  std::vector<std::string> old_items;
  std::vector<std::string> new_items;
  for (std::string_view key : settings_store::kSecretKeys) {
    const std::string k(key);
    std::optional<std::string> value;
    for (const auto& [field, text] : rows) {
      if (k == field) value = text;
    }
    // Every current secret is read first: one that cannot be read fails the save before
    // anything is written. Those that are no field of the record (the link-signing key)
    // are carried over into the new generation.
    std::optional<std::string> current = settings_store::get_setting(conn, k);
    if (!value) value = std::move(current);
    old_items.push_back(settings_store::secret_item_key(k, old_gen));
    if (!value) continue;
    next.emplace_back(settings_store::secret_item_key(k, new_gen), *value);
    new_items.push_back(next.back().first);
  }
  save_step(1);
  try {
    store->set_many(next);
    save_step(2);
    db::Transaction tx(conn);
    if (before_writes) before_writes(conn);
    for (const auto& [key, value] : rows) {
      if (settings_store::is_secret_key(key)) continue;
      settings_store::set_setting(conn, key, value);
    }
    // Rows left from before secrets moved to the store.
    for (std::string_view key : settings_store::kSecretKeys) conn.execute("DELETE FROM settings WHERE key = ?1", key);
    conn.execute(
        "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        settings_store::kSecretsGenerationKey, std::to_string(new_gen));
    save_step(3);
    support::crash_point("settings: commit");
    tx.commit();
  } catch (...) {
    remove_quietly(*store, new_items);
    throw;
  }
  save_step(4);
  support::crash_point("settings: remove old secrets");
  remove_quietly(*store, old_items);
  save_step(5);
}

#ifdef VELLANO_TEST_BUILD
namespace testing {
void set_save_step_hook(std::function<void(int step)> hook) { g_save_step_hook = std::move(hook); }
}  // namespace testing
#endif

nlohmann::ordered_json to_json(const AppSettings& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const SettingField& f : kFields) {
    std::visit([&](auto member) { j[f.key] = s.*member; }, f.member);
  }
  return j;
}

AppSettings app_settings_from_json(const nlohmann::json& value) {
  namespace sj = support::json;
  AppSettings s;
  std::vector<sj::Field> fields;
  fields.reserve(kFields.size());
  for (const SettingField& f : kFields) {
    fields.push_back(std::visit(Overloaded{
                                    [&](std::string AppSettings::*m) { return sj::req_string(f.key, s.*m); },
                                    [&](std::uint16_t AppSettings::*m) { return sj::req_u16(f.key, s.*m); },
                                    [&](bool AppSettings::*m) { return sj::req_bool(f.key, s.*m); },
                                },
                                f.member));
  }
  sj::read_struct(value, "AppSettings", fields);
  return s;
}

AppSettings app_settings_from_json_text(std::string_view text) {
  return app_settings_from_json(support::json::parse_strict(text));
}

}  // namespace vellano::settings
