/*
 * Reads and writes one setting at a time, routing each key by a fixed list of secret names. A
 * listed key is written to the secret store and its table row is dropped; other keys are upserted
 * in the table. Reads of a listed key ask the store first and fall back to the row.
 */
#include "wedding/settings_store.h"

#include <array>
#include <string_view>

#include "platform/secret_store.h"

namespace vellano::wedding::repository {

namespace {

constexpr std::array<std::string_view, 11> kSecretKeys = {
    "smtp_password",  "imap_password",   "gemini_api_key",   "groq_api_key",      "openai_api_key",
    "relay_api_key",  "whatsapp_token",  "ngrok_authtoken",  "cloudflared_token", "download_secret",
    "ai_relay_secret",
};

std::optional<std::string> read_row(db::Connection& conn, const std::string& key) {
  auto st = conn.prepare("SELECT value FROM settings WHERE key = ?1");
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

}  // namespace

bool is_secret_key(const std::string& key) {
  for (auto k : kSecretKeys) {
    if (k == key) return true;
  }
  return false;
}

std::optional<std::string> get_setting(db::Connection& conn, const std::string& key) {
  if (is_secret_key(key)) {
    if (auto v = platform::secret_store::instance()->get(key)) return v;
    // A row written before secrets moved to the store still counts until the next write.
  }
  return read_row(conn, key);
}

void set_setting(db::Connection& conn, const std::string& key, const std::string& value) {
  if (is_secret_key(key)) {
    // The store is written before the row goes: if it throws, the old row can still be read. If
    // the delete throws instead, get_setting already finds the new value in the store.
    platform::secret_store::instance()->set(key, value);
    db::Transaction tx(conn);
    conn.execute("DELETE FROM settings WHERE key = ?1", key);
    tx.commit();
    return;
  }
  conn.execute(
      "INSERT INTO settings (key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      key, value);
}

}  // namespace vellano::wedding::repository
