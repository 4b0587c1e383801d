// The process-wide secret store. The backends are in secret_store_file.cpp,
// secret_store_service.cpp and secret_store_recorded.cpp.
#include "platform/secret_store.h"

#include <mutex>
#include <utility>

#include "support/error.h"

namespace vellano::platform::secret_store {

namespace {

std::mutex g_instance_mu;
std::optional<std::filesystem::path> g_folder;
std::shared_ptr<SecretStore> g_instance;
std::shared_ptr<SecretStore> g_for_testing;

// The store before start-up has named the data folder: nothing is configured, so every
// call fails instead of choosing a folder on its own.
class UnconfiguredStore : public SecretStore {
 public:
  std::optional<std::string> get(const std::string& key) override { fail(key); }
  void set(const std::string& key, const std::string&) override { fail(key); }
  void remove(const std::string& key) override { fail(key); }

 private:
  [[noreturn]] static void fail(const std::string& key) {
    throw support::Error("Gizli ayar deposu henüz hazır değil (veri klasörü bilinmiyor): " + key);
  }
};

}  // namespace

void SecretStore::set_many(const std::vector<std::pair<std::string, std::string>>& items) {
  for (const auto& [key, value] : items) set(key, value);
}

void SecretStore::remove_many(const std::vector<std::string>& keys) {
  for (const auto& key : keys) remove(key);
}

std::vector<std::string> SecretStore::keys() { throw support::Error("Gizli ayar deposu kayıtlarını listeleyemiyor"); }

void set_data_folder(const std::filesystem::path& folder) {
  std::lock_guard lock(g_instance_mu);
  if (g_folder && *g_folder == folder) return;
  g_folder = folder;
  g_instance = open_store(folder);
}

std::shared_ptr<SecretStore> instance() {
  std::lock_guard lock(g_instance_mu);
  if (g_for_testing) return g_for_testing;
  if (!g_instance) g_instance = std::make_shared<UnconfiguredStore>();
  return g_instance;
}

#ifdef VELLANO_TEST_BUILD
void set_for_testing(std::shared_ptr<SecretStore> store) {
  std::lock_guard lock(g_instance_mu);
  g_for_testing = std::move(store);
}
#endif

}  // namespace vellano::platform::secret_store
