/*
 * Reads and writes single settings, choosing the settings table or the secret store by whether the
 * key is in kSecretKeys. A secret takes two steps: a table row names the current generation, then
 * secret_item_key joins key and generation into the store's item name. parse_secret_item_key
 * reverses that naming so that the clean-up can sort stored items by generation. Clean-up judges
 * staleness by the row it reads, so it belongs after the new generation has been named.
 */
#include "settings/store.h"

#include <array>
#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/secret_store.h"
#include "support/error.h"

namespace vellano::settings::store {

const std::array<std::string_view, 11> kSecretKeys = {
    "smtp_password",  "imap_password",   "gemini_api_key",   "groq_api_key",      "openai_api_key",
    "relay_api_key",  "whatsapp_token",  "ngrok_authtoken",  "cloudflared_token", "download_secret",
    "ai_relay_secret",
};

namespace {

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

std::optional<std::string> read_plain_setting(db::Connection& conn, const std::string& key) {
  return read_row(conn, key);
}

std::uint64_t secrets_generation(db::Connection& conn) {
  const auto row = read_row(conn, kSecretsGenerationKey);
  if (!row) return 0;
  std::uint64_t gen = 0;
  const auto [end, ec] = std::from_chars(row->data(), row->data() + row->size(), gen);
  // The whole text must be digits: "12x" parses as 12 but stops before the end, and an overflowing
  // number sets ec. Falling back to 0 here would silently point readers at the bare key names.
  if (ec != std::errc() || end != row->data() + row->size() || row->empty()) {
    throw support::Error("Gizli ayarların kuşak kaydı okunamadı");
  }
  return gen;
}

std::string secret_item_key(std::string_view key, std::uint64_t gen) {
  if (gen == 0) return std::string(key);
  return std::string(key) + "#" + std::to_string(gen);
}

std::optional<std::pair<std::string, std::uint64_t>> parse_secret_item_key(std::string_view item) {
  const auto hash = item.find('#');
  // Without a '#', hash is npos and substr takes the whole item as the key.
  const std::string key(item.substr(0, hash));
  if (!is_secret_key(key)) return std::nullopt;
  if (hash == std::string_view::npos) return std::make_pair(key, std::uint64_t{0});
  const std::string_view digits = item.substr(hash + 1);
  std::uint64_t gen = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), gen);
  // "smtp_password#3" gives generation 3. "smtp_password#0" is refused because secret_item_key
  // writes generation 0 without a suffix.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || gen == 0) return std::nullopt;
  return std::make_pair(key, gen);
}

std::size_t remove_other_secret_generations(db::Connection& conn) {
  // Read before the store is touched: an unreadable generation row throws here, and nothing is
  // removed.
  const std::uint64_t current = secrets_generation(conn);
  auto store = platform::secret_store::instance();
  std::vector<std::string> stale;
  bool current_present = false;
  for (const auto& item : store->keys()) {
    const auto parsed = parse_secret_item_key(item);
    // Items that do not parse as secret settings never reach the stale list, so they stay in the
    // store.
    if (!parsed) continue;
    if (parsed->second == current) {
      current_present = true;
    } else {
      stale.push_back(item);
    }
  }
  // A save writes its whole set before it names it, so the named generation is never
  // empty after one of ours. A database that names a generation this store never held
  // (copied here by hand) must not cost the store its secrets.
  if (!current_present) return 0;
  if (!stale.empty()) store->remove_many(stale);
  return stale.size();
}

std::optional<std::string> get_setting(db::Connection& conn, const std::string& key) {
  if (is_secret_key(key)) {
    const auto item = secret_item_key(key, secrets_generation(conn));
    if (auto v = platform::secret_store::instance()->get(item)) return v;
    // A row written before secrets moved to the store still counts until the next write.
  }
  return read_row(conn, key);
}

void set_setting(db::Connection& conn, const std::string& key, const std::string& value) {
  if (is_secret_key(key)) {
    // The store is written before the old row is deleted. If this throws, the row is still there
    // to read; if the delete fails, get_setting finds the new item first.
    platform::secret_store::instance()->set(secret_item_key(key, secrets_generation(conn)), value);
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

}  // namespace vellano::settings::store
