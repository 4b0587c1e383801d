/*
 * Loads, completes, saves and converts the application settings, which are held as text by key.
 * Loading starts from the defaults and overlays what is stored; saving first fills gaps in a copy,
 * turns it into rows with to_rows and splits these between the secret store and the settings
 * table. Secrets are written before the table's transaction and undone by hand if anything later
 * fails. The JSON functions move the same fields without filling or normalizing them. A new
 * setting has to be added to to_rows, load_settings and both JSON functions.
 */
#include "mail/settings.h"

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "db/connection.h"
#include "delivery/public_url.h"
#include "platform/secret_store.h"
#include "support/json.h"
#include "support/log.h"
#include "turkish/text.h"
#include "wedding/settings_store.h"

namespace vellano::mail::smtp {

namespace {

using wedding::repository::get_setting;

// Unsigned decimal with one optional leading "+", nothing else, at most 65535.
std::optional<std::uint16_t> parse_port(const std::string& s) {
  // An empty string and a lone "+" both leave no digit to read and are refused below.
  std::size_t i = (!s.empty() && s[0] == '+') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(s[i] - '0');
    // Checked after each digit, so v never passes 655359 and cannot overflow: "65536" reaches
    // 6553, then 65536, and is refused. Zero is accepted.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// A key with no stored value leaves out as it was, which is how the defaults survive in
// load_settings.
void read_text(db::Connection& conn, const char* key, std::string& out) {
  if (auto v = get_setting(conn, key)) out = *v;
}

void read_port(db::Connection& conn, const char* key, std::uint16_t& out) {
  if (auto v = get_setting(conn, key)) {
    if (auto p = parse_port(*v)) out = *p;
  }
}

// The 29 keys with their stored text, in declaration order.
std::vector<std::pair<const char*, std::string>> to_rows(const AppSettings& s) {
  // Numbers and the flag become text here; load_settings must be able to read them back, so
  // dark_mode has to stay "true" for on.
  return {
      {"smtp_host", s.smtp_host},
      {"smtp_port", std::to_string(s.smtp_port)},
      {"smtp_user", s.smtp_user},
      {"smtp_password", s.smtp_password},
      {"smtp_from", s.smtp_from},
      {"imap_host", s.imap_host},
      {"imap_port", std::to_string(s.imap_port)},
      {"imap_user", s.imap_user},
      {"imap_password", s.imap_password},
      {"ai_provider", s.ai_provider},
      {"gemini_api_key", s.gemini_api_key},
      {"groq_api_key", s.groq_api_key},
      {"openai_api_key", s.openai_api_key},
      {"openai_model", s.openai_model},
      {"photographer_name", s.photographer_name},
      {"photographer_email", s.photographer_email},
      {"profile_image_path", s.profile_image_path},
      {"relay_url", s.relay_url},
      {"relay_api_key", s.relay_api_key},
      {"whatsapp_phone_id", s.whatsapp_phone_id},
      {"whatsapp_token", s.whatsapp_token},
      {"service_url", s.service_url},
      {"public_download_url", s.public_download_url},
      {"ngrok_authtoken", s.ngrok_authtoken},
      {"dark_mode", s.dark_mode ? "true" : "false"},
      {"workspace_preset", s.workspace_preset},
      {"tunnel_provider", s.tunnel_provider},
      {"cloudflared_token", s.cloudflared_token},
      {"cloudflared_url", s.cloudflared_url},
  };
}

using Replaced = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Puts back the secrets a failed save had already replaced, newest first. A secret that
// cannot be put back is reported by key name only.
void restore_secrets(platform::secret_store::SecretStore& store, const Replaced& replaced) {
  // Each secret has its own try, so one that fails does not keep the rest from being restored. No
  // old value means the secret did not exist before the save, and it is removed instead of being
  // set to empty text.
  for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
    try {
      if (it->second) {
        store.set(it->first, *it->second);
      } else {
        store.remove(it->first);
      }
    } catch (const std::exception& e) {
      support::log_line("Gizli ayar eski değerine döndürülemedi ({}): {}", it->first, e.what());
    }
  }
}

}  // namespace

// Finds the rule naming the provider and keeps the model only if that rule lists it; otherwise the
// rule's first model is taken, so the order within a rule matters. With provider "openai" and
// model "gemini-2.5-flash" the result is "gpt-4o-mini". Both comparisons are case-sensitive.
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
  // For a provider without a rule any model name is let through, only trimmed.
  return trimmed;
}

AppSettings load_settings(db::Connection& conn) {
  AppSettings s = AppSettings::defaults();
  read_text(conn, "smtp_host", s.smtp_host);
  read_port(conn, "smtp_port", s.smtp_port);
  read_text(conn, "smtp_user", s.smtp_user);
  read_text(conn, "smtp_password", s.smtp_password);
  read_text(conn, "smtp_from", s.smtp_from);
  read_text(conn, "imap_host", s.imap_host);
  read_port(conn, "imap_port", s.imap_port);
  read_text(conn, "imap_user", s.imap_user);
  read_text(conn, "imap_password", s.imap_password);
  // Read before ai_provider: a stored OpenAI key decides the provider when none is stored.
  read_text(conn, "openai_api_key", s.openai_api_key);
  read_text(conn, "gemini_api_key", s.gemini_api_key);
  read_text(conn, "groq_api_key", s.groq_api_key);
  // A stored provider wins even when it is empty text; the OpenAI key is looked at only when
  // ai_provider has no stored value at all.
  if (auto v = get_setting(conn, "ai_provider")) {
    s.ai_provider = *v;
  } else if (!s.openai_api_key.empty()) {
    s.ai_provider = "openai";
  }
  read_text(conn, "openai_model", s.openai_model);
  // Needs the final provider, so it must come after the block that chooses it.
  s.openai_model = normalize_ai_model(s.ai_provider, s.openai_model);
  read_text(conn, "photographer_name", s.photographer_name);
  read_text(conn, "photographer_email", s.photographer_email);
  read_text(conn, "profile_image_path", s.profile_image_path);
  read_text(conn, "relay_url", s.relay_url);
  read_text(conn, "relay_api_key", s.relay_api_key);
  read_text(conn, "whatsapp_phone_id", s.whatsapp_phone_id);
  read_text(conn, "whatsapp_token", s.whatsapp_token);
  read_text(conn, "service_url", s.service_url);
  if (auto v = get_setting(conn, "public_download_url")) {
    s.public_download_url = delivery::normalize_public_download_base(*v);
  }
  read_text(conn, "ngrok_authtoken", s.ngrok_authtoken);
  // Any stored text other than "true" turns the flag off; only a missing key keeps the default.
  if (auto v = get_setting(conn, "dark_mode")) s.dark_mode = (*v == "true");
  read_text(conn, "workspace_preset", s.workspace_preset);
  read_text(conn, "tunnel_provider", s.tunnel_provider);
  read_text(conn, "cloudflared_token", s.cloudflared_token);
  read_text(conn, "cloudflared_url", s.cloudflared_url);
  return s;
}

// Works on a copy, so the caller does not see the filled values. On a failure the replaced secrets
// are put back and the original exception goes on to the caller.
void save_settings(db::Connection& conn, const AppSettings& settings,
                   const std::function<void(db::Connection&)>& before_writes) {
  AppSettings s = settings;
  // Empty sender and IMAP fields are taken from the SMTP login. Each is filled on its own: an IMAP
  // user already given is kept while an empty IMAP password still takes the SMTP one.
  if (s.smtp_from.empty() && !s.smtp_user.empty()) s.smtp_from = s.smtp_user;
  if (s.imap_user.empty() && !s.smtp_user.empty()) s.imap_user = s.smtp_user;
  if (s.imap_password.empty() && !s.smtp_password.empty()) s.imap_password = s.smtp_password;
  if (s.imap_host.empty() && s.smtp_host.find("gmail") != std::string::npos) {
    s.imap_host = kGmailImapHost;
    // The port is filled only along with the host, and only when it is 0; a port already set is
    // kept.
    if (s.imap_port == 0) s.imap_port = 993;
  }
  s.openai_model = normalize_ai_model(s.ai_provider, s.openai_model);
  s.public_download_url = delivery::normalize_public_download_base(s.public_download_url);
  const auto rows = to_rows(s);

  // Secrets cannot join the database transaction, so they go first and their old values
  // are kept; a later failure puts them back. A secret whose current value cannot be read
  // fails the save before it could be overwritten.
  auto store = platform::secret_store::instance();
  Replaced replaced;
  try {
    for (const auto& [key, value] : rows) {
      if (!wedding::repository::is_secret_key(key)) continue;
      auto old = store->get(key);
      // An unchanged secret is not written and needs no undoing. A missing one differs even from
      // empty text, so it is written.
      if (old == value) continue;
      store->set(key, value);
      // Recorded only once set has returned, so the undo list holds just the secrets that were
      // replaced.
      replaced.emplace_back(key, std::move(old));
    }
    db::Transaction tx(conn);
    // Runs inside the transaction and before the rows, so what it writes is committed with them; a
    // throw from it ends the save.
    if (before_writes) before_writes(conn);
    for (const auto& [key, value] : rows) {
      if (wedding::repository::is_secret_key(key)) {
        // A row left from before secrets moved to the store.
        conn.execute("DELETE FROM settings WHERE key = ?1", key);
      } else {
        wedding::repository::set_setting(conn, key, value);
      }
    }
    // Still inside the try: a commit that fails also brings the old secrets back.
    tx.commit();
  } catch (...) {
    restore_secrets(*store, replaced);
    throw;
  }
}

// Keeps ports as numbers and dark_mode as a boolean, unlike to_rows, and the keys in the order
// they are added. The secrets are in the result as plain text.
nlohmann::ordered_json to_json(const AppSettings& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["smtp_host"] = s.smtp_host;
  j["smtp_port"] = s.smtp_port;
  j["smtp_user"] = s.smtp_user;
  j["smtp_password"] = s.smtp_password;
  j["smtp_from"] = s.smtp_from;
  j["imap_host"] = s.imap_host;
  j["imap_port"] = s.imap_port;
  j["imap_user"] = s.imap_user;
  j["imap_password"] = s.imap_password;
  j["ai_provider"] = s.ai_provider;
  j["gemini_api_key"] = s.gemini_api_key;
  j["groq_api_key"] = s.groq_api_key;
  j["openai_api_key"] = s.openai_api_key;
  j["openai_model"] = s.openai_model;
  j["photographer_name"] = s.photographer_name;
  j["photographer_email"] = s.photographer_email;
  j["profile_image_path"] = s.profile_image_path;
  j["relay_url"] = s.relay_url;
  j["relay_api_key"] = s.relay_api_key;
  j["whatsapp_phone_id"] = s.whatsapp_phone_id;
  j["whatsapp_token"] = s.whatsapp_token;
  j["service_url"] = s.service_url;
  j["public_download_url"] = s.public_download_url;
  j["ngrok_authtoken"] = s.ngrok_authtoken;
  j["dark_mode"] = s.dark_mode;
  j["workspace_preset"] = s.workspace_preset;
  j["tunnel_provider"] = s.tunnel_provider;
  j["cloudflared_token"] = s.cloudflared_token;
  j["cloudflared_url"] = s.cloudflared_url;
  return j;
}

AppSettings app_settings_from_json(const nlohmann::json& value) {
  namespace sj = support::json;
  AppSettings s;
  // Each entry refers to a member of s, which must therefore outlive the read_struct call that
  // fills it.
  const std::vector<sj::Field> fields = {
      sj::req_string("smtp_host", s.smtp_host),
      sj::req_u16("smtp_port", s.smtp_port),
      sj::req_string("smtp_user", s.smtp_user),
      sj::req_string("smtp_password", s.smtp_password),
      sj::req_string("smtp_from", s.smtp_from),
      sj::req_string("imap_host", s.imap_host),
      sj::req_u16("imap_port", s.imap_port),
      sj::req_string("imap_user", s.imap_user),
      sj::req_string("imap_password", s.imap_password),
      sj::req_string("ai_provider", s.ai_provider),
      sj::req_string("gemini_api_key", s.gemini_api_key),
      sj::req_string("groq_api_key", s.groq_api_key),
      sj::req_string("openai_api_key", s.openai_api_key),
      sj::req_string("openai_model", s.openai_model),
      sj::req_string("photographer_name", s.photographer_name),
      sj::req_string("photographer_email", s.photographer_email),
      sj::req_string("profile_image_path", s.profile_image_path),
      sj::req_string("relay_url", s.relay_url),
      sj::req_string("relay_api_key", s.relay_api_key),
      sj::req_string("whatsapp_phone_id", s.whatsapp_phone_id),
      sj::req_string("whatsapp_token", s.whatsapp_token),
      sj::req_string("service_url", s.service_url),
      sj::req_string("public_download_url", s.public_download_url),
      sj::req_string("ngrok_authtoken", s.ngrok_authtoken),
      sj::req_bool("dark_mode", s.dark_mode),
      sj::req_string("workspace_preset", s.workspace_preset),
      sj::req_string("tunnel_provider", s.tunnel_provider),
      sj::req_string("cloudflared_token", s.cloudflared_token),
      sj::req_string("cloudflared_url", s.cloudflared_url),
  };
  sj::read_struct(value, "AppSettings", fields);
  return s;
}

AppSettings app_settings_from_json_text(std::string_view text) {
  return app_settings_from_json(support::json::parse_strict(text));
}

}  // namespace vellano::mail::smtp
