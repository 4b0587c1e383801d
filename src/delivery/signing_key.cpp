/*
 * Finds or makes the key that signs links and keeps the first one found in memory. get and
 * get_locked answer from key_ when it is set; otherwise they ask may_read, run
 * load_or_create_signing_key under the database mutex and pass the result to remember, which keeps
 * it or notes the time of the failure. mu_ guards key_ and last_failed_read_ and is held only
 * inside the short helpers, so no thread waits for the database while holding it.
 */
#include "delivery/signing_key.h"

#include <fmt/format.h>

#include <utility>

#include "settings/store.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/log.h"
#include "support/uuid.h"

namespace vellano::delivery {

std::optional<std::string> load_or_create_signing_key(db::Connection& conn) {
  std::optional<std::string> stored;
  try {
    stored = settings::store::get_setting(conn, kSigningKeySetting);
  } catch (const std::exception& e) {
    support::log_line("Bağlantı imza anahtarı okunamadı, imzasız devam ediliyor: {}", e.what());
    return std::nullopt;
  }
  if (stored && !stored->empty()) return stored;

  std::string key;
  try {
    key = support::new_uuid_v4();
  } catch (const std::exception& e) {
    support::log_line("Bağlantı imza anahtarı oluşturulamadı: {}", e.what());
    return std::nullopt;
  }
  try {
    settings::store::set_setting(conn, kSigningKeySetting, key);
  } catch (const std::exception& e) {
    support::log_line("Yeni bağlantı imza anahtarı kaydedilemedi: {}", e.what());
  }
  return key;
}

SigningKey::SigningKey(db::SharedDb db, std::optional<std::string> known)
    : db_(std::move(db)), key_(std::move(known)) {}

std::optional<std::string> SigningKey::known() const {
  std::lock_guard<std::mutex> lock(mu_);
  return key_;
}

// A failure noted at second 100 refuses a read at 129 and allows it again at 130.
bool SigningKey::may_read() {
  std::lock_guard<std::mutex> lock(mu_);
  if (key_) return true;
  const auto now = support::clock::steady_now();
  return !last_failed_read_ || now - *last_failed_read_ >= std::chrono::seconds(30);
}

// A read that failed here does no harm when another thread has set key_ meanwhile: that key is
// returned, and only with no key at all is the failure timed and thrown.
std::string SigningKey::remember(std::optional<std::string> key) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!key || key->empty()) {
    if (key_) return *key_;
    last_failed_read_ = support::clock::steady_now();
    throw support::Error(kSigningKeyUnavailableText);
  }
  // Another thread may have read it meanwhile; the first key found is kept.
  if (!key_) key_ = std::move(key);
  return *key_;
}

std::string SigningKey::get() {
  if (auto k = known()) return *k;
  if (!may_read()) throw support::Error(kSigningKeyUnavailableText);
  auto guard = db_->lock();
  return remember(load_or_create_signing_key(guard.conn()));
}

std::string SigningKey::get_locked(db::Connection& conn) {
  if (auto k = known()) return *k;
  if (!may_read()) throw support::Error(kSigningKeyUnavailableText);
  return remember(load_or_create_signing_key(conn));
}

}  // namespace vellano::delivery
