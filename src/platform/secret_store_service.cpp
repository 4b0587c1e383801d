// The Secret Service backend of the secret store, through libsecret.
#include <libsecret/secret.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "platform/secret_store.h"
#include "support/error.h"

namespace vellano::platform::secret_store {

namespace {

using support::Error;

// This deleter and the ones below tie GLib and libsecret references to scope, so they are released
// when fail_service throws as well as on a normal return.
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
  // Frees the list nodes and drops the reference held on each item. A null list is GLib's empty
  // list.
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

// Built once, on first use, and shared by all calls. With SECRET_SCHEMA_NONE libsecret matches the
// schema name as well as the attributes, so searches skip other programs' items that happen to
// have a "setting" attribute. The value-initialized struct leaves the remaining attribute names
// null, which ends the attribute list.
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

// The table frees its keys and values with g_free, so both have to be g_strdup copies; a literal
// or key.c_str() put in directly would be freed wrongly.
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

// Builds one message from the reason, the operation and the key: kLocked with Op::Read and key "k"
// gives "Anahtar zinciri kilitli; gizli ayar okunamadı: k". `err` stays owned by the caller; its
// text is copied into the exception before unwinding frees it.
[[noreturn]] void fail_service(const std::string& reason, Op op, const std::string& key, GError* err) {
  std::string context = fmt::format("{}; gizli ayar {}: {}", reason, verb(op), key);
  if (err && err->message) throw Error::wrap(context, std::runtime_error(err->message));
  throw Error(context);
}

constexpr const char* kUnreachable = "Anahtar zincirine (Secret Service) ulaşılamadı";
constexpr const char* kNoCollection = "Anahtar zincirinde varsayılan koleksiyon yok";
constexpr const char* kLocked = "Anahtar zinciri kilitli";

// Members are destroyed in reverse order, so the collection is released before the service it came
// from.
struct Session {
  GObj<SecretService> service;
  GObj<SecretCollection> collection;
};

// The lock state straight from the service, not the proxy's cached property, which only
// follows changes while a main loop runs.
bool collection_locked(SecretCollection* coll, Op op, const std::string& key) {
  GError* raw = nullptr;
  // The call takes over the floating parameter variant, so that one needs no unref here; the reply
  // is ours to release.
  GVariant* res = g_dbus_proxy_call_sync(
      G_DBUS_PROXY(coll), "org.freedesktop.DBus.Properties.Get",
      g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_DBUS_CALL_FLAGS_NONE,
      -1, nullptr, &raw);
  GErrorPtr err(raw);
  if (!res) fail_service(kUnreachable, op, key, err.get());
  GVariant* inner = nullptr;
  // Unpacking "v" hands out a new reference to the inner value, which is why inner and res are
  // each released below.
  g_variant_get(res, "(v)", &inner);
  // Starts as locked, so a reply without a boolean inside is treated as a locked collection.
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
  // Cleared before reuse: GLib expects the error pointer to be null when a call starts.
  raw = nullptr;
  s.collection.reset(secret_collection_for_alias_sync(s.service.get(), SECRET_COLLECTION_DEFAULT,
                                                      SECRET_COLLECTION_NONE, nullptr, &raw));
  err.reset(raw);
  // The error is tested before the null result, because a null collection without an error means
  // that no collection has the default alias, which gets its own message.
  if (err) fail_service(kUnreachable, op, key, err.get());
  if (!s.collection) fail_service(kNoCollection, op, key, nullptr);
  if (collection_locked(s.collection.get(), op, key)) fail_service(kLocked, op, key, nullptr);
  return s;
}

// Finds the items for one key; no match gives a null list, not an error. With load_secrets the ALL
// flag is left out, so libsecret returns at most one item, with its secret. Without it, all
// matches come back with no secrets loaded, which is what remove needs to delete duplicates too.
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

// The cache has three states for a key: no entry means not asked yet, an entry holding none means
// known to be absent, and an entry with a value is the secret. A hit is answered without
// contacting the service, so it works even if the collection has been locked since, and changes
// made by other programs to a cached key are not seen. mu_ stays held during the blocking D-Bus
// calls, so other callers wait for them.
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
      // Built from the reported length, so a value with NUL bytes inside comes back whole.
      value = std::string(data ? data : "", data ? len : 0);
    }
    // Reached only when the lookup succeeded, since failures throw above; none is stored too,
    // which spares a second search for an absent key.
    cache_[key] = value;
    return value;
  }

  void set(const std::string& key, const std::string& value) override {
    std::lock_guard lock(mu_);
    auto s = open_session(Op::Write, key);
    auto attrs = attributes_for(key);
    // The explicit length keeps embedded NUL bytes, where a length of -1 would stop at the first
    // one.
    ValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
    const std::string label = fmt::format("Vellano: {}", key);
    GError* raw = nullptr;
    // REPLACE overwrites an item with the same attributes; without it each set would add another
    // item for the key.
    GObj<SecretItem> item(secret_item_create_sync(s.collection.get(), schema(), attrs.get(), label.c_str(),
                                                  secret.get(), SECRET_ITEM_CREATE_REPLACE, nullptr, &raw));
    GErrorPtr err(raw);
    if (!item) fail_service(kUnreachable, Op::Write, key, err.get());
    // Updated after the service has accepted the item, so a failed write leaves the cached value
    // alone.
    cache_[key] = value;
  }

  void remove(const std::string& key) override {
    std::lock_guard lock(mu_);
    auto s = open_session(Op::Remove, key);
    auto items = search(s, key, false, Op::Remove);
    // Walks all matches, because one left behind would be found again by a later lookup.
    for (GList* l = items.get(); l; l = l->next) {
      GError* raw = nullptr;
      if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &raw)) {
        GErrorPtr err(raw);
        fail_service(kUnreachable, Op::Remove, key, err.get());
      }
    }
    // Records known absence instead of erasing the entry, so the next get answers none without a
    // search.
    cache_[key] = std::nullopt;
  }

  std::vector<std::string> keys() override {
    std::lock_guard lock(mu_);
    // The "*" is no key; it merely fills the key's place in error messages.
    auto s = open_session(Op::Read, "*");
    // With no attributes given, the schema alone selects the items, which yields all settings of
    // the program.
    HashPtr attrs(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    GError* raw = nullptr;
    ItemList items(secret_collection_search_sync(s.collection.get(), schema(), attrs.get(),
                                                 static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL), nullptr, &raw));
    GErrorPtr err(raw);
    if (err) fail_service(kUnreachable, Op::Read, "*", err.get());
    std::vector<std::string> out;
    for (GList* l = items.get(); l; l = l->next) {
      HashPtr item_attrs(secret_item_get_attributes(static_cast<SecretItem*>(l->data)));
      // Items without readable attributes or without a "setting" attribute are left out of the
      // list instead of failing it.
      if (!item_attrs) continue;
      const auto* name = static_cast<const char*>(g_hash_table_lookup(item_attrs.get(), "setting"));
      if (name) out.emplace_back(name);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::optional<std::string>> cache_;
};

}  // namespace

std::shared_ptr<SecretStore> open_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

bool secret_service_usable() {
  try {
    // Runs the same checks a real call does: service reachable, default collection present and
    // unlocked. The session is dropped at once, and the "-" appears only in an error text that is
    // discarded below.
    open_session(Op::Read, "-");
    return true;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace vellano::platform::secret_store
