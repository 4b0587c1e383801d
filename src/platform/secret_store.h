// Secret settings (passwords, keys, tokens), keyed by setting name.
//
// Two backends: the desktop's Secret Service through libsecret, and, where no Secret
// Service answers, a file readable only by the user in the data folder. The backend that
// first stored a secret is recorded in the data folder and kept on every later start:
// when it is unavailable, reads and writes fail; the store never switches.
//
// Errors never contain a secret value; key names may appear.
//
// The backends live in secret_store_file.cpp (the file), secret_store_service.cpp (the
// Secret Service) and secret_store_recorded.cpp (the recorded choice between them);
// secret_store.cpp holds the process-wide store.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vellano::platform::secret_store {

// Name of the file in the data folder that records the backend ("secret-service" or
// "file"), and of the fallback's secrets file.
inline constexpr const char* kBackendRecordFile = "secret-backend";
inline constexpr const char* kSecretsFile = "secrets.json";
inline constexpr const char* kSecretServiceBackend = "secret-service";
inline constexpr const char* kFileBackend = "file";

// The small interface of a secret store. Implementations are safe to call from any
// thread (each keeps its own lock); callers normally hold the database mutex anyway.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The value stored under `key`, or none when no item exists. Throws support::Error when
  // the backend cannot be reached, is locked, or its data cannot be read.
  virtual std::optional<std::string> get(const std::string& key) = 0;
  // Stores `value` under `key`, replacing an earlier item. Throws support::Error on failure;
  // the earlier value is then unchanged.
  virtual void set(const std::string& key, const std::string& value) = 0;
  // Removes the item under `key`; removing a missing item is no error. Throws on failure.
  virtual void remove(const std::string& key) = 0;
  // Stores every pair, in order. Throws on the first failure; the pairs stored before it
  // stay stored. A backend that can store them in one step (the file) does so.
  virtual void set_many(const std::vector<std::pair<std::string, std::string>>& items);
  // Removes every key, in order; throws on the first failure.
  virtual void remove_many(const std::vector<std::string>& keys);
  // The keys of every item the store holds, in no particular order. Throws when the
  // backend cannot be reached or cannot list (the default).
  virtual std::vector<std::string> keys();
};

// The Secret Service backend: items of the program's own schema in the default
// collection, attribute "setting" = key, with a write-through cache in memory (a failed or
// locked lookup is never cached). Never shows an unlock prompt: a locked or missing
// default collection is an error. Connects lazily; construction never fails.
std::shared_ptr<SecretStore> open_secret_service_store();

// The file backend: one JSON object in `folder`/secrets.json, mode 0600, replaced through
// a temporary file in the same folder (fsynced, then renamed). A missing file holds no
// secrets; an unreadable or malformed one is an error. Creates `folder` (0700) on write.
std::shared_ptr<SecretStore> open_file_store(const std::filesystem::path& folder);

// True when the Secret Service answers with an unlocked default collection. Never
// prompts; any thread.
bool secret_service_usable();

// The store for a data folder: the backend named in `folder`/secret-backend; when nothing
// is recorded yet, the Secret Service when it answers with an unlocked default collection,
// else the file backend (said once on standard error). The choice is recorded before the
// first secret is stored. An unknown or unreadable record makes every call fail.
std::shared_ptr<SecretStore> open_store(const std::filesystem::path& folder);

// Names the program's data folder; start-up calls it once it has resolved the folder and
// before the first secret is read. From then on instance() is open_store(folder). Calling
// it again with another folder opens a new store there. Any thread.
void set_data_folder(const std::filesystem::path& folder);

// The process-wide store: open_store() on the folder given to set_data_folder, or the
// store set for testing. Before set_data_folder every call of the returned store throws
// support::Error (no secret can be read or stored before the data folder is known). Any
// thread.
std::shared_ptr<SecretStore> instance();

#ifdef VELLANO_TEST_BUILD
// Replaces the process-wide store until called again; nullptr goes back to the real one.
void set_for_testing(std::shared_ptr<SecretStore> store);
#endif

}  // namespace vellano::platform::secret_store
