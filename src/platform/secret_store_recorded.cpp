// The store for a data folder: the backend recorded there, chosen once and then kept.
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/secret_store.h"
#include "platform/secret_store_io.h"
#include "support/ascii.h"
#include "support/error.h"
#include "support/log.h"

namespace vellano::platform::secret_store {

namespace {

using support::Error;

// Forwards each call to one backend, picked on first use and kept for the life of the object. mu_
// covers both the picking and the forwarded call, so two threads cannot pick different backends.
// Storing writes the record first when there is none; reading, listing and removing never write
// it.
class RecordedStore : public SecretStore {
 public:
  explicit RecordedStore(std::filesystem::path folder)
      : folder_(std::move(folder)), record_(folder_ / kBackendRecordFile) {}

  std::optional<std::string> get(const std::string& key) override {
    std::lock_guard lock(mu_);
    return backend().get(key);
  }

  void set(const std::string& key, const std::string& value) override {
    std::lock_guard lock(mu_);
    auto& b = backend();
    // Recorded before the first secret, so no secret can exist in an unrecorded backend.
    if (!recorded_) {
      io::write_private(record_, name_ + "\n",
                   fmt::format("Gizli ayar deposu kaydı yazılamadı: {}", record_.string()));
      // Set after the write has returned, so when the record cannot be written the secret is not
      // stored and the next call tries the record again.
      recorded_ = true;
    }
    b.set(key, value);
  }

  void remove(const std::string& key) override {
    std::lock_guard lock(mu_);
    backend().remove(key);
  }

  void set_many(const std::vector<std::pair<std::string, std::string>>& items) override {
    std::lock_guard lock(mu_);
    auto& b = backend();
    // The same order as in set: record first, then secrets. An empty list also records the
    // backend.
    if (!recorded_) {
      io::write_private(record_, name_ + "\n",
                        fmt::format("Gizli ayar deposu kaydı yazılamadı: {}", record_.string()));
      recorded_ = true;
    }
    b.set_many(items);
  }

  void remove_many(const std::vector<std::string>& keys) override {
    std::lock_guard lock(mu_);
    backend().remove_many(keys);
  }

  std::vector<std::string> keys() override {
    std::lock_guard lock(mu_);
    return backend().keys();
  }

 private:
  // Resolves the backend on first use. A record that cannot be read is retried on the
  // next call rather than remembered.
  SecretStore& backend() {
    if (backend_) return *backend_;
    auto text = io::read_optional(record_, fmt::format("Gizli ayar deposu kaydı okunamadı: {}", record_.string()));
    if (text) {
      // The record is written with a newline at its end, so "file\n" has to be trimmed to "file"
      // before it can match.
      const std::string name(support::trim_space_tab_newline(*text));
      if (name == kSecretServiceBackend) {
        backend_ = open_secret_service_store();
      } else if (name == kFileBackend) {
        backend_ = open_file_store(folder_);
      } else {
        throw Error(fmt::format("Gizli ayar deposu kaydı tanınmıyor: {}", record_.string()));
      }
      name_ = name;
      recorded_ = true;
    } else if (secret_service_usable()) {
      // Chosen but not yet recorded: recorded_ stays false until something is stored, so a restart
      // before then makes the choice afresh.
      backend_ = open_secret_service_store();
      name_ = kSecretServiceBackend;
    } else {
      backend_ = open_file_store(folder_);
      name_ = kFileBackend;
      // Logged once per store object, because backend_ is now set and later calls return at the
      // top.
      support::log_line(
          "Anahtar zinciri (Secret Service) kullanılamıyor; gizli ayarlar yalnızca "
          "kullanıcının okuyabildiği {} dosyasında tutulacak.",
          (folder_ / kSecretsFile).string());
    }
    return *backend_;
  }

  // Must stay declared before record_, whose initializer reads folder_; members are initialized in
  // declaration order.
  std::filesystem::path folder_;
  std::filesystem::path record_;
  std::mutex mu_;
  std::shared_ptr<SecretStore> backend_;
  std::string name_;
  bool recorded_ = false;
};

}  // namespace

std::shared_ptr<SecretStore> open_store(const std::filesystem::path& folder) {
  return std::make_shared<RecordedStore>(folder);
}

}  // namespace vellano::platform::secret_store
