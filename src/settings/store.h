// One key of the key/value settings store. Secret keys live in the secret store
// (platform/secret_store.h, the process-wide instance), not in the settings table.
//
// The caller holds the database mutex (start-up uses the connection before the mutex
// exists).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.h"

namespace vellano::settings::store {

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

// Every key whose value lives in the secret store.
extern const std::array<std::string_view, 11> kSecretKeys;

// The secrets are kept in generations so that a save of the settings has one commit
// point: a save writes the whole new set under a new generation, commits the table rows
// together with this key naming it, and only then removes the older generation. Readers
// use the generation the database names. No row: generation 0, the items stored under
// the bare key names before generations existed.
inline constexpr const char* kSecretsGenerationKey = "secrets_generation";

// The generation the database names. Throws the database error, or support::Error when
// the row is not a decimal number.
std::uint64_t secrets_generation(db::Connection& conn);

// The secret store's key of `key` in generation `gen`: the key itself for 0, else
// "{key}#{gen}".
std::string secret_item_key(std::string_view key, std::uint64_t gen);

// Splits a secret store key into its setting key and generation; none for a key that
// is no secret setting of ours.
std::optional<std::pair<std::string, std::uint64_t>> parse_secret_item_key(std::string_view item);

// The table row of a key, never the secret store. Throws the database error.
std::optional<std::string> read_plain_setting(db::Connection& conn, const std::string& key);

// Removes from the secret store every item of a generation other than the one the
// database names (left by a save that was cut off). Removes nothing when the store holds
// no item of the named generation (a database this store never saved). Returns how many
// were removed. Throws the database or store error. Caller holds the database mutex.
std::size_t remove_other_secret_generations(db::Connection& conn);

}  // namespace vellano::settings::store

