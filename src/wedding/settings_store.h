// One key of the key/value settings store. Secret keys live in the secret store
// (platform/secret_store.h, the process-wide instance), not in the settings table.
//
// The caller holds the database mutex (start-up uses the connection before the mutex
// exists).
#pragma once

#include <optional>
#include <string>

#include "db/connection.h"

namespace vellano::wedding::repository {

// The value of one key: for a secret key the store's item, else (and for a secret key
// without an item) the table row; none when neither exists. Throws on a database or
// secret-store failure: a failed read is never reported as "absent".
std::optional<std::string> get_setting(db::Connection& conn, const std::string& key);

// Upserts one key. A secret key goes to the secret store; any table row of it left from
// before secrets moved there is then deleted in a db::Transaction (a savepoint inside the
// caller's transaction). Throws the database or store error unchanged.
void set_setting(db::Connection& conn, const std::string& key, const std::string& value);

// True for the keys whose values live in the secret store.
bool is_secret_key(const std::string& key);

}  // namespace vellano::wedding::repository
