#include "delivery/signing_key.h"

#include <fmt/format.h>

#include <utility>

#include "support/error.h"
#include "support/log.h"
#include "support/uuid.h"
#include "wedding/settings_store.h"

namespace vellano::delivery {

std::optional<std::string> load_or_create_signing_key(db::Connection& conn) {
  std::optional<std::string> stored;
  try {
    stored = wedding::repository::get_setting(conn, kSigningKeySetting);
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
    wedding::repository::set_setting(conn, kSigningKeySetting, key);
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

std::string SigningKey::remember(std::optional<std::string> key) {
  if (!key) throw support::Error(kSigningKeyUnavailableText);
  std::lock_guard<std::mutex> lock(mu_);
  // Another thread may have read it meanwhile; the first key found is kept.
  if (!key_) key_ = std::move(key);
  return *key_;
}

std::string SigningKey::get() {
  if (auto k = known()) return *k;
  auto guard = db_->lock();
  return remember(load_or_create_signing_key(guard.conn()));
}

std::string SigningKey::get_locked(db::Connection& conn) {
  if (auto k = known()) return *k;
  return remember(load_or_create_signing_key(conn));
}

}  // namespace vellano::delivery
