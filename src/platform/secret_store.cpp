#include "platform/secret_store.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "branding/paths.h"
#include "platform/data_dir.h"
#include "support/error.h"

namespace vellano::platform::secret_store {

namespace {

using support::Error;

[[noreturn]] void fail_errno(const std::string& context, int err) {
  throw Error::wrap(context, std::runtime_error(std::strerror(err)));
}

// The whole file, or none when it does not exist. Any other failure is an error: a file
// that cannot be read must never look like an empty one.
std::optional<std::string> read_optional(const std::filesystem::path& p, const std::string& context) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail_errno(context, errno);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      fail_errno(context, err);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Replaces `p` with `data` (mode 0600): a temporary file in the same folder, fsynced,
// renamed over the target, then the folder fsynced. On failure the target is unchanged.
void write_atomic(const std::filesystem::path& p, const std::string& data, const std::string& context) {
  data_dir::create_private_dir(p.parent_path());
  std::string tmp = p.string() + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) fail_errno(context, errno);
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    fail_errno(context, err);
  };
  if (::fchmod(fd, 0600) != 0) abandon(errno);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) abandon(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail_errno(context, err);
  }
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail_errno(context, err);
  }
  int dfd = ::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::string trim_ascii(std::string s) {
  const char* ws = " \t\r\n";
  s.erase(s.find_last_not_of(ws) + 1);
  s.erase(0, s.find_first_not_of(ws));
  return s;
}

class FileStore : public SecretStore {
 public:
  explicit FileStore(std::filesystem::path folder)
      : file_(std::move(folder) / kSecretsFile) {}

  std::optional<std::string> get(const std::string& key) override {
    std::lock_guard lock(mu_);
    const auto& m = load();
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }

  void set(const std::string& key, const std::string& value) override {
    std::lock_guard lock(mu_);
    auto next = load();
    next[key] = value;
    save(next);
    cache_ = std::move(next);
  }

  void remove(const std::string& key) override {
    std::lock_guard lock(mu_);
    auto next = load();
    if (next.erase(key) == 0) return;
    save(next);
    cache_ = std::move(next);
  }

 private:
  using Map = std::map<std::string, std::string>;

  const Map& load() {
    if (cache_) return *cache_;
    auto text = read_optional(file_, fmt::format("Gizli ayar dosyası okunamadı: {}", file_.string()));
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
    write_atomic(file_, j.dump(2) + "\n", fmt::format("Gizli ayar dosyası yazılamadı: {}", file_.string()));
  }

  std::filesystem::path file_;
  std::mutex mu_;
  std::optional<Map> cache_;
};

template <typename T>
struct GObjectUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GObj = std::unique_ptr<T, GObjectUnref<T>>;

struct GErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashUnref {
  void operator()(GHashTable* t) const {
    if (t) g_hash_table_unref(t);
  }
};
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;

struct ValueUnref {
  void operator()(SecretValue* v) const {
    if (v) secret_value_unref(v);
  }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "app.vellano.Setting";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0].name = "setting";
    v.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return v;
  }();
  return &s;
}

HashPtr attributes_for(const std::string& key) {
  HashPtr t(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(t.get(), g_strdup("setting"), g_strdup(key.c_str()));
  return t;
}

enum class Op { Read, Write, Remove };

const char* verb(Op op) {
  switch (op) {
    case Op::Read: return "okunamadı";
    case Op::Write: return "kaydedilemedi";
    case Op::Remove: return "silinemedi";
  }
  return "okunamadı";
}

[[noreturn]] void fail_service(const std::string& reason, Op op, const std::string& key, GError* err) {
  std::string context = fmt::format("{}; gizli ayar {}: {}", reason, verb(op), key);
  if (err && err->message) throw Error::wrap(context, std::runtime_error(err->message));
  throw Error(context);
}

constexpr const char* kUnreachable = "Anahtar zincirine (Secret Service) ulaşılamadı";
constexpr const char* kNoCollection = "Anahtar zincirinde varsayılan koleksiyon yok";
constexpr const char* kLocked = "Anahtar zinciri kilitli";

struct Session {
  GObj<SecretService> service;
  GObj<SecretCollection> collection;
};

// The lock state straight from the service, not the proxy's cached property, which only
// follows changes while a main loop runs.
bool collection_locked(SecretCollection* coll, Op op, const std::string& key) {
  GError* raw = nullptr;
  GVariant* res = g_dbus_proxy_call_sync(
      G_DBUS_PROXY(coll), "org.freedesktop.DBus.Properties.Get",
      g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_DBUS_CALL_FLAGS_NONE,
      -1, nullptr, &raw);
  GErrorPtr err(raw);
  if (!res) fail_service(kUnreachable, op, key, err.get());
  GVariant* inner = nullptr;
  g_variant_get(res, "(v)", &inner);
  bool locked = true;
  if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) locked = g_variant_get_boolean(inner);
  if (inner) g_variant_unref(inner);
  g_variant_unref(res);
  return locked;
}

// Connects to the service and its default collection; never unlocks (an unlock may
// prompt), so a locked collection is an error.
Session open_session(Op op, const std::string& key) {
  GError* raw = nullptr;
  Session s;
  s.service.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
  GErrorPtr err(raw);
  if (!s.service) fail_service(kUnreachable, op, key, err.get());
  raw = nullptr;
  s.collection.reset(secret_collection_for_alias_sync(s.service.get(), SECRET_COLLECTION_DEFAULT,
                                                      SECRET_COLLECTION_NONE, nullptr, &raw));
  err.reset(raw);
  if (err) fail_service(kUnreachable, op, key, err.get());
  if (!s.collection) fail_service(kNoCollection, op, key, nullptr);
  if (collection_locked(s.collection.get(), op, key)) fail_service(kLocked, op, key, nullptr);
  return s;
}

ItemList search(const Session& s, const std::string& key, bool load_secrets, Op op) {
  auto attrs = attributes_for(key);
  GError* raw = nullptr;
  GList* items = secret_collection_search_sync(
      s.collection.get(), schema(), attrs.get(),
      load_secrets ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_ALL, nullptr, &raw);
  GErrorPtr err(raw);
  if (err) {
    g_list_free_full(items, g_object_unref);
    fail_service(kUnreachable, op, key, err.get());
  }
  return ItemList(items);
}

class SecretServiceStore : public SecretStore {
 public:
  std::optional<std::string> get(const std::string& key) override {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    auto s = open_session(Op::Read, key);
    auto items = search(s, key, true, Op::Read);
    std::optional<std::string> value;
    if (items) {
      auto* item = static_cast<SecretItem*>(items.get()->data);
      // An item whose secret did not load is locked, not absent.
      ValuePtr secret(secret_item_get_secret(item));
      if (!secret) fail_service(kLocked, Op::Read, key, nullptr);
      gsize len = 0;
      const gchar* data = secret_value_get(secret.get(), &len);
      value = std::string(data ? data : "", data ? len : 0);
    }
    cache_[key] = value;
    return value;
  }

  void set(const std::string& key, const std::string& value) override {
    std::lock_guard lock(mu_);
    auto s = open_session(Op::Write, key);
    auto attrs = attributes_for(key);
    ValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
    const std::string label = fmt::format("Vellano: {}", key);
    GError* raw = nullptr;
    GObj<SecretItem> item(secret_item_create_sync(s.collection.get(), schema(), attrs.get(), label.c_str(),
                                                  secret.get(), SECRET_ITEM_CREATE_REPLACE, nullptr, &raw));
    GErrorPtr err(raw);
    if (!item) fail_service(kUnreachable, Op::Write, key, err.get());
    cache_[key] = value;
  }

  void remove(const std::string& key) override {
    std::lock_guard lock(mu_);
    auto s = open_session(Op::Remove, key);
    auto items = search(s, key, false, Op::Remove);
    for (GList* l = items.get(); l; l = l->next) {
      GError* raw = nullptr;
      if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &raw)) {
        GErrorPtr err(raw);
        fail_service(kUnreachable, Op::Remove, key, err.get());
      }
    }
    cache_[key] = std::nullopt;
  }

  // True when the service answers with an unlocked default collection.
  static bool usable() {
    try {
      open_session(Op::Read, "-");
      return true;
    } catch (const Error&) {
      return false;
    }
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::optional<std::string>> cache_;
};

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
      write_atomic(record_, name_ + "\n",
                   fmt::format("Gizli ayar deposu kaydı yazılamadı: {}", record_.string()));
      recorded_ = true;
    }
    b.set(key, value);
  }

  void remove(const std::string& key) override {
    std::lock_guard lock(mu_);
    backend().remove(key);
  }

 private:
  // Resolves the backend on first use. A record that cannot be read is retried on the
  // next call rather than remembered.
  SecretStore& backend() {
    if (backend_) return *backend_;
    auto text = read_optional(record_, fmt::format("Gizli ayar deposu kaydı okunamadı: {}", record_.string()));
    if (text) {
      const std::string name = trim_ascii(*text);
      if (name == kSecretServiceBackend) {
        backend_ = std::make_shared<SecretServiceStore>();
      } else if (name == kFileBackend) {
        backend_ = std::make_shared<FileStore>(folder_);
      } else {
        throw Error(fmt::format("Gizli ayar deposu kaydı tanınmıyor: {}", record_.string()));
      }
      name_ = name;
      recorded_ = true;
    } else if (SecretServiceStore::usable()) {
      backend_ = std::make_shared<SecretServiceStore>();
      name_ = kSecretServiceBackend;
    } else {
      backend_ = std::make_shared<FileStore>(folder_);
      name_ = kFileBackend;
      std::fprintf(stderr,
                   "Anahtar zinciri (Secret Service) kullanılamıyor; gizli ayarlar yalnızca "
                   "kullanıcının okuyabildiği %s dosyasında tutulacak.\n",
                   (folder_ / kSecretsFile).c_str());
    }
    return *backend_;
  }

  std::filesystem::path folder_;
  std::filesystem::path record_;
  std::mutex mu_;
  std::shared_ptr<SecretStore> backend_;
  std::string name_;
  bool recorded_ = false;
};

std::mutex g_instance_mu;
std::shared_ptr<SecretStore> g_instance;
std::shared_ptr<SecretStore> g_for_testing;

}  // namespace

std::shared_ptr<SecretStore> open_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

std::shared_ptr<SecretStore> open_file_store(const std::filesystem::path& folder) {
  return std::make_shared<FileStore>(folder);
}

std::shared_ptr<SecretStore> open_store(const std::filesystem::path& folder) {
  return std::make_shared<RecordedStore>(folder);
}

std::shared_ptr<SecretStore> instance() {
  std::lock_guard lock(g_instance_mu);
  if (g_for_testing) return g_for_testing;
  if (!g_instance) g_instance = open_store(branding::resolve_app_data_dir());
  return g_instance;
}

#ifdef VELLANO_TEST_BUILD
void set_for_testing(std::shared_ptr<SecretStore> store) {
  std::lock_guard lock(g_instance_mu);
  g_for_testing = std::move(store);
}
#endif

}  // namespace vellano::platform::secret_store
