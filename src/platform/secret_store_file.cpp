// The file backend of the secret store: one JSON object of setting name to value.
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/secret_store.h"
#include "platform/secret_store_io.h"
#include "support/error.h"

namespace vellano::platform::secret_store {

namespace {

using support::Error;

// Caches the whole file as a map on the first successful load; later calls use that map, so an
// edit made to the file from outside goes unseen by this object. A write edits a copy, saves it,
// and moves it into the cache last, so a failed save leaves the cache as it was.
class FileStore : public SecretStore {
 public:
  explicit FileStore(std::filesystem::path folder)
      : file_(std::move(folder) / kSecretsFile) {}

  std::optional<std::string> get(const std::string& key) override {
    std::lock_guard lock(mu_);
    // The reference points into cache_, so it is used under the lock and the value is copied out
    // on return.
    const auto& m = load();
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }

  void set(const std::string& key, const std::string& value) override {
    std::lock_guard lock(mu_);
    // Plain auto drops the reference, which makes this a copy; editing load()'s result in place
    // would change the cache before the save had succeeded.
    auto next = load();
    next[key] = value;
    save(next);
    cache_ = std::move(next);
  }

  void remove(const std::string& key) override {
    std::lock_guard lock(mu_);
    auto next = load();
    // A key that was not there ends the call before the save, so removing it neither rewrites nor
    // creates the file.
    if (next.erase(key) == 0) return;
    save(next);
    cache_ = std::move(next);
  }

  void set_many(const std::vector<std::pair<std::string, std::string>>& items) override {
    std::lock_guard lock(mu_);
    auto next = load();
    // A key listed twice keeps its last value, and the single save below covers the whole batch.
    for (const auto& [key, value] : items) next[key] = value;
    save(next);
    cache_ = std::move(next);
  }

  void remove_many(const std::vector<std::string>& keys) override {
    std::lock_guard lock(mu_);
    auto next = load();
    std::size_t removed = 0;
    for (const auto& key : keys) removed += next.erase(key);
    if (removed == 0) return;
    save(next);
    cache_ = std::move(next);
  }

  std::vector<std::string> keys() override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [key, value] : load()) out.push_back(key);
    return out;
  }

 private:
  using Map = std::map<std::string, std::string>;

  const Map& load() {
    // An engaged but empty map counts as loaded, so a missing file is looked for once, while a
    // load that throws is tried again on the next call.
    if (cache_) return *cache_;
    auto text = io::read_optional(file_, fmt::format("Gizli ayar dosyası okunamadı: {}", file_.string()));
    Map m;
    if (text) {
      // The parser's own message would quote the file's content, so it is not passed on.
      auto j = nlohmann::json::parse(*text, nullptr, false);
      if (j.is_discarded() || !j.is_object()) {
        throw Error(fmt::format("Gizli ayar dosyası bozuk: {}", file_.string()));
      }
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!it.value().is_string()) {
          throw Error(fmt::format("Gizli ayar dosyası bozuk: {}", file_.string()));
        }
        m.emplace(it.key(), it.value().get<std::string>());
      }
    }
    cache_ = std::move(m);
    return *cache_;
  }

  void save(const Map& m) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& [k, v] : m) j[k] = v;
    io::write_private(file_, j.dump(2) + "\n", fmt::format("Gizli ayar dosyası yazılamadı: {}", file_.string()));
  }

  std::filesystem::path file_;
  std::mutex mu_;
  std::optional<Map> cache_;
};

}  // namespace

std::shared_ptr<SecretStore> open_file_store(const std::filesystem::path& folder) {
  return std::make_shared<FileStore>(folder);
}

}  // namespace vellano::platform::secret_store
