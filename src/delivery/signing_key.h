// The per-installation key that signs download, verification and gallery links, kept as
// the secret setting `download_secret`.
//
// A stored key is never replaced because it could not be read: when the secret store
// fails, the key stays unknown and every use answers with a Turkish error until a later
// read succeeds. Only a key that is really missing (no value, or an empty one) is made
// anew.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "db/connection.h"
#include "db/database.h"

namespace vellano::delivery {

inline constexpr const char* kSigningKeySetting = "download_secret";

// The answer while the key cannot be read.
inline constexpr const char* kSigningKeyUnavailableText =
    "Bağlantı imza anahtarı okunamadı (anahtar deposuna ulaşılamıyor). Lütfen biraz sonra "
    "tekrar deneyin.";

// Reads the stored key; when it is missing or empty, makes a new version-4 UUID and
// stores it (a failed store is written to standard error and the new key is used all the
// same). Returns none, after one line on standard error, when the stored value cannot be
// read; nothing is written then. The caller holds the database mutex (start-up uses the
// connection before the mutex exists).
std::optional<std::string> load_or_create_signing_key(db::Connection& conn);

class SigningKey {
 public:
  // `known` is the key start-up obtained, or none when it could not be read.
  SigningKey(db::SharedDb db, std::optional<std::string> known);

  // The key. While it is unknown, reads it again (load_or_create_signing_key), taking the
  // database mutex: the caller must not hold it. A failed read is not repeated for 30 s
  // (every link check would otherwise knock on the store). Throws support::Error with
  // kSigningKeyUnavailableText while the store still cannot be read.
  std::string get();

  // The same for a caller that holds the database mutex and passes its connection.
  std::string get_locked(db::Connection& conn);

  // The key if it is known, without reading anything.
  std::optional<std::string> known() const;

 private:
  std::string remember(std::optional<std::string> key);
  // False while the last failed read is less than 30 s old; otherwise marks a read now.
  bool may_read();

  db::SharedDb db_;
  mutable std::mutex mu_;
  std::optional<std::string> key_;
  std::optional<std::chrono::steady_clock::time_point> last_failed_read_;
};

}  // namespace vellano::delivery
