// ctest-labels: storage mail
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/database.h"
#include "platform/secret_store.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "support/error.h"
#include "support/temp_home.h"

namespace ss = vellano::platform::secret_store;
namespace settings_store = vellano::settings::store;
using vellano::settings::AppSettings;
using vellano::settings::app_settings_from_json;
using vellano::settings::app_settings_from_json_text;
using vellano::settings::load_settings;
using vellano::settings::normalize_ai_model;
using vellano::settings::save_settings;
using vellano::settings::to_json;

namespace {

// The 29 JSON keys in the order the writer gives them. WriterKeysOrderAndTypes compares against
// this order and the Reader test builds its positional array from it, so a new field has to go in
// at the place where to_json writes it.
const std::vector<std::string> kKeys = {
    "smtp_host",         "smtp_port",          "smtp_user",          "smtp_password",   "smtp_from",
    "imap_host",         "imap_port",          "imap_user",          "imap_password",   "ai_provider",
    "gemini_api_key",    "groq_api_key",       "openai_api_key",     "openai_model",    "photographer_name",
    "photographer_email", "profile_image_path", "relay_url",          "relay_api_key",   "whatsapp_phone_id",
    "whatsapp_token",    "service_url",        "public_download_url", "ngrok_authtoken", "dark_mode",
    "workspace_preset",  "tunnel_provider",    "cloudflared_token",  "cloudflared_url",
};

// A real file store that can be told to fail on one key, to stand for a keyring that
// refuses a write or cannot be read.
class FaultyStore : public ss::SecretStore {
 public:
  // Shares the inner store with the fixture, which can then look at the real items while the code
  // under test goes through the faults.
  explicit FaultyStore(std::shared_ptr<ss::SecretStore> inner) : inner_(std::move(inner)) {}
  // Store keys carry the secrets' generation ("smtp_password#2"); a fault names the setting.
  static std::string setting_of(const std::string& key) { return key.substr(0, key.find('#')); }
  std::optional<std::string> get(const std::string& key) override {
    // A key with no '#' is compared whole, because substr up to npos keeps all of it. While
    // fail_get is empty no named setting matches and reads pass through.
    if (setting_of(key) == fail_get) throw vellano::support::Error("Anahtar zinciri kilitli; gizli ayar okunamadı: " + key);
    return inner_->get(key);
  }
  void set(const std::string& key, const std::string& value) override {
    // Throws before the inner store is touched, so the failing item is not written, while items
    // set earlier in the same save stay there for the save to take back. The message carries the
    // key but not the value.
    if (setting_of(key) == fail_set) throw vellano::support::Error("gizli ayar kaydedilemedi: " + key);
    inner_->set(key, value);
  }
  // Removing and listing have no fault, so the clean-up after a failed write can still do its
  // work.
  void remove(const std::string& key) override { inner_->remove(key); }
  std::vector<std::string> keys() override { return inner_->keys(); }
  // Setting names without a generation, one for reads and one for writes. A fault stays on until
  // the test clears the string.
  std::string fail_get, fail_set;

 private:
  std::shared_ptr<ss::SecretStore> inner_;
};

// Gives each test its own directory, database and file store. The settings code sees store_, the
// wrapper that can fail; the tests check files_, the plain store beneath it, so an injected fault
// does not get in the way of the checks.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto dir = vellano::testing::make_temp_dir("settings");
    db_ = std::make_unique<vellano::db::Database>((dir / "v.db").string());
    files_ = ss::open_file_store(dir / "data");
    store_ = std::make_shared<FaultyStore>(files_);
    ss::set_for_testing(store_);
  }
  // The store is registered outside the fixture, so it has to be taken out here or it would
  // outlive the test that made it.
  void TearDown() override { ss::set_for_testing(nullptr); }

  vellano::db::Connection& conn() { return db_->conn(); }

  // The settings table alone, past the secret store.
  std::map<std::string, std::string> table() {
    std::map<std::string, std::string> out;
    auto st = conn().prepare("SELECT key, value FROM settings");
    while (st.step()) out[st.text(0)] = st.text(1);
    return out;
  }
  // Keeps a missing row (nullopt) apart from a row with empty text (""). The tests need both: a
  // secret must have no row at all, while an empty setting is still written as one.
  std::optional<std::string> row(const std::string& key) {
    auto t = table();
    auto it = t.find(key);
    return it == t.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  // The secret as the store holds it in the generation the database names.
  std::optional<std::string> stored(const std::string& key) {
    // The generation is read from the database on each call, so after a save this looks at the new
    // items: in generation 2 the key is "smtp_password#2". With no generation row the item has the
    // bare name, "smtp_password".
    return files_->get(settings_store::secret_item_key(key, settings_store::secrets_generation(conn())));
  }
  // Writes the row directly, past the rules of save_settings. That is how tests plant malformed
  // values, and secrets in the table as they were kept before the secret store.
  void put_row(const std::string& key, const std::string& value) {
    conn().execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", key, value);
  }

  std::unique_ptr<vellano::db::Database> db_;
  std::shared_ptr<ss::SecretStore> files_;
  std::shared_ptr<FaultyStore> store_;
};

// A record where every field differs from the defaults and no fill-in applies.
AppSettings full_record(const std::string& tag) {
  // The tag makes two records differ in nearly every text. Model, dark mode, preset and tunnel
  // provider cannot hold a tag and switch on "one" instead, so two tags that are both not "one"
  // would agree in those four. The ports and the provider are the same for every tag.
  AppSettings s;
  s.smtp_host = "smtp." + tag + ".example";
  s.smtp_port = 465;
  s.smtp_user = "user-" + tag;
  s.smtp_password = "smtp-şifre-" + tag;
  s.smtp_from = "from-" + tag;
  s.imap_host = "imap." + tag + ".example";
  s.imap_port = 143;
  s.imap_user = "imap-user-" + tag;
  s.imap_password = "imap-şifre-" + tag;
  s.ai_provider = "openai";
  s.gemini_api_key = "gem-" + tag;
  s.groq_api_key = "groq-" + tag;
  s.openai_api_key = "sk-" + tag;
  // Both models are ones the "openai" provider accepts. Another name would be replaced on save and
  // load, and the round-trip tests would no longer get back the record they put in.
  s.openai_model = tag == "one" ? "gpt-4o" : "gpt-4.1-mini";
  s.photographer_name = "Ayşe " + tag;
  s.photographer_email = tag + "@studio.example";
  s.profile_image_path = "/p/" + tag + ".png";
  s.relay_url = "https://relay." + tag + ".example";
  s.relay_api_key = "relay-" + tag;
  s.whatsapp_phone_id = "phone-" + tag;
  s.whatsapp_token = "wa-" + tag;
  s.service_url = "https://svc." + tag + ".example";
  // Already a bare origin with no path or closing slash, so the normalising leaves it alone and
  // the record compares equal after a round trip.
  s.public_download_url = "https://dl." + tag + ".example";
  s.ngrok_authtoken = "ngrok-" + tag;
  s.dark_mode = tag == "one";
  s.workspace_preset = tag == "one" ? "photo" : "video";
  s.tunnel_provider = tag == "one" ? "cloudflared" : "ngrok";
  s.cloudflared_token = "cf-" + tag;
  s.cloudflared_url = "https://cf." + tag + ".example";
  return s;
}

TEST_F(SettingsTest, EmptyTableGivesTheDefaults) {
  const AppSettings s = load_settings(conn());
  // Equality alone would hold whatever defaults() returned, so the literal values after it pin the
  // defaults themselves.
  EXPECT_EQ(s, AppSettings::defaults());
  EXPECT_EQ(s.smtp_port, 587);
  EXPECT_EQ(s.imap_port, 993);
  EXPECT_EQ(s.ai_provider, "bundled");
  EXPECT_EQ(s.openai_model, "gemini-2.5-flash");
  EXPECT_EQ(s.service_url, vellano::settings::kDefaultServiceUrl);
  EXPECT_FALSE(s.dark_mode);
  EXPECT_EQ(s.workspace_preset, "wedding");
  EXPECT_EQ(s.tunnel_provider, "auto");
  EXPECT_EQ(s.smtp_host, "");
  EXPECT_EQ(s.cloudflared_url, "");
}

// Each case plants raw rows, changes a defaults record in the way the rows should, and compares
// that with what load_settings gives. A case that expects no change shows that a bad value falls
// back to the default and does not fail the load.
TEST_F(SettingsTest, LoadRulesAndFillIns) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    Rows rows;
    std::function<void(AppSettings&)> expect;  // applied to the defaults
    // Sends the case's secret keys to the table and not to the store, to check that load still
    // finds them there.
    bool secrets_as_table_rows = false;         // rows written before the secret store
  };
  // A port is an optional single '+' and digits, from 0 to 65535: "+25" gives 25 and "0" stays 0,
  // while " 25", "++1" and "65536" leave 587 (or 993 for IMAP). Dark mode is on for the exact text
  // "true" and for none of the other spellings tried.
  const Case cases[] = {
      {"port 0", {{"smtp_port", "0"}}, [](AppSettings& s) { s.smtp_port = 0; }},
      {"port +25", {{"smtp_port", "+25"}}, [](AppSettings& s) { s.smtp_port = 25; }},
      {"port space before", {{"smtp_port", " 25"}}, [](AppSettings&) {}},
      {"port space after", {{"smtp_port", "25 "}}, [](AppSettings&) {}},
      {"port -1", {{"smtp_port", "-1"}}, [](AppSettings&) {}},
      {"port lone +", {{"smtp_port", "+"}}, [](AppSettings&) {}},
      {"port empty", {{"smtp_port", ""}}, [](AppSettings&) {}},
      {"port x", {{"smtp_port", "x"}}, [](AppSettings&) {}},
      {"port 65536", {{"smtp_port", "65536"}}, [](AppSettings&) {}},
      {"port 65535", {{"smtp_port", "65535"}}, [](AppSettings& s) { s.smtp_port = 65535; }},
      {"port ++1", {{"smtp_port", "++1"}}, [](AppSettings&) {}},
      {"imap port bad keeps 993", {{"imap_port", "99999"}}, [](AppSettings&) {}},
      {"imap port 0", {{"imap_port", "0"}}, [](AppSettings& s) { s.imap_port = 0; }},
      {"dark_mode true", {{"dark_mode", "true"}}, [](AppSettings& s) { s.dark_mode = true; }},
      {"dark_mode TRUE", {{"dark_mode", "TRUE"}}, [](AppSettings&) {}},
      {"dark_mode True", {{"dark_mode", "True"}}, [](AppSettings&) {}},
      {"dark_mode 1", {{"dark_mode", "1"}}, [](AppSettings&) {}},
      {"dark_mode yes", {{"dark_mode", "yes"}}, [](AppSettings&) {}},
      {"dark_mode padded", {{"dark_mode", " true"}}, [](AppSettings&) {}},
      {"openai key without provider row",
       {{"openai_api_key", "sk-x"}},
       [](AppSettings& s) {
         // With no provider row an OpenAI key selects "openai". The model is then checked against
         // that provider, and since the default gemini-2.5-flash is not one of its models it
         // becomes gpt-4o-mini.
         s.openai_api_key = "sk-x";
         s.ai_provider = "openai";
         s.openai_model = "gpt-4o-mini";
       }},
      {"openai key with an empty provider row",
       {{"openai_api_key", "sk-x"}, {"ai_provider", ""}, {"openai_model", "  gpt-4o  "}},
       [](AppSettings& s) {
         // An empty provider row still counts as a choice, so the key does not switch it. No model
         // list belongs to the provider "", so the model only loses its outer spaces.
         s.openai_api_key = "sk-x";
         s.ai_provider = "";
         s.openai_model = "gpt-4o";
       }},
      {"bundled with a groq model",
       {{"ai_provider", "bundled"}, {"openai_model", "llama-3.3-70b-versatile"}},
       [](AppSettings& s) { s.openai_model = "gemini-2.5-flash"; }},
      {"groq with an allowed model in spaces",
       {{"ai_provider", "groq"}, {"openai_model", "  llama-3.1-8b-instant\t"}},
       [](AppSettings& s) {
         s.ai_provider = "groq";
         s.openai_model = "llama-3.1-8b-instant";
       }},
      {"capitalised provider keeps any model",
       {{"ai_provider", "Groq"}, {"openai_model", "my-model"}},
       [](AppSettings& s) {
         // Provider names match by exact case. "Groq" is not "groq", so the list of Groq models is
         // not applied and "my-model" stays.
         s.ai_provider = "Groq";
         s.openai_model = "my-model";
       }},
      {"public address normalised on load",
       {{"public_download_url", " https://abc.example/download/tok/ "}},
       [](AppSettings& s) { s.public_download_url = "https://abc.example"; }},
      {"texts verbatim, empty rows included",
       {{"service_url", ""}, {"workspace_preset", "Photo "}, {"tunnel_provider", ""}},
       [](AppSettings& s) {
         // An empty row is not a missing one: it gives "" and not the default address. Presets are
         // neither trimmed nor lowercased, so "Photo " comes back with its capital and its space.
         s.service_url = "";
         s.workspace_preset = "Photo ";
         s.tunnel_provider = "";
       }},
      {"legacy secret row",
       {{"smtp_password", "eski-şifre"}},
       [](AppSettings& s) { s.smtp_password = "eski-şifre"; },
       true},
  };
  for (const auto& c : cases) {
    // Also drops any generation row, so load looks for secrets under their bare names, which is
    // where the loop below puts them.
    conn().exec("DELETE FROM settings");
    for (const auto& [k, v] : c.rows) {
      if (settings_store::is_secret_key(k) && !c.secrets_as_table_rows) {
        files_->set(k, v);
      } else {
        put_row(k, v);
      }
    }
    AppSettings expected = AppSettings::defaults();
    c.expect(expected);
    // Compared as JSON text so that a failure prints the whole record, field by field.
    EXPECT_EQ(to_json(load_settings(conn())).dump(), to_json(expected).dump()) << c.what;
    for (const auto& [k, v] : c.rows) {
      // The DELETE at the top of the loop does not reach the store. An openai_api_key left here
      // would switch the provider in the cases that follow.
      if (settings_store::is_secret_key(k)) files_->remove(k);
    }
  }
}

// The model is trimmed first. For a known provider, written exactly in lowercase, a model off its
// list becomes that provider's default; for other provider names the trimmed text passes through.
// Neither name is case-folded, so "GPT-4O" falls back to gpt-4o-mini, and " groq" with its leading
// space is not taken for "groq".
TEST(NormalizeAiModel, Table) {
  struct Case {
    const char* provider;
    const char* model;
    const char* expected;
  };
  // One bundled case wraps the model in U+3000 and U+00A0, given as UTF-8 bytes, since trimming
  // has to cover Unicode spaces as well as ASCII ones.
  const Case cases[] = {
      {"groq", "llama-3.3-70b-versatile", "llama-3.3-70b-versatile"},
      {"groq", "llama-3.1-70b-versatile", "llama-3.1-70b-versatile"},
      {"groq", "gpt-4o", "llama-3.3-70b-versatile"},
      {"groq", "", "llama-3.3-70b-versatile"},
      {"openai", " gpt-4.1-mini ", "gpt-4.1-mini"},
      {"openai", "GPT-4O", "gpt-4o-mini"},
      {"openai", "gemini-2.5-flash", "gpt-4o-mini"},
      {"gemini", "gemini-2.0-flash", "gemini-2.0-flash"},
      {"gemini", "gpt-4o", "gemini-2.5-flash"},
      {"bundled", "gemini-2.5-flash-lite", "gemini-2.5-flash-lite"},
      {"bundled", "\xE3\x80\x80gemini-2.0-flash\xC2\xA0", "gemini-2.0-flash"},
      {"off", "  anything  ", "anything"},
      {"", "   ", ""},
      {"OpenAI", "custom", "custom"},
      {" groq", "custom", "custom"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_ai_model(c.provider, c.model), c.expected) << c.provider << " / " << c.model;
  }
}

// The cases share one database with no clearing between them. That works because each save writes
// all the table keys, so no row of an earlier case can show through.
TEST_F(SettingsTest, SaveFillInsWorkOnACopy) {
  struct Case {
    const char* what;
    std::function<void(AppSettings&)> input;
    // Just the rows the case is about; the size check in the loop covers the rest of the table.
    std::map<std::string, std::string> rows;  // expected table rows
    std::map<std::string, std::string> secrets;  // expected store items
  };
  const Case cases[] = {
      {"gmail with port 0",
       [](AppSettings& s) {
         // An empty IMAP host next to Gmail's SMTP host is filled in, and with it a port of 0
         // becomes 993. The next case shows that a port already set, 143, is kept.
         s.smtp_host = "smtp.gmail.com";
         s.imap_port = 0;
       },
       {{"imap_host", "imap.gmail.com"}, {"imap_port", "993"}},
       {}},
      {"gmail with port 143",
       [](AppSettings& s) {
         s.smtp_host = "smtp.gmail.com";
         s.imap_port = 143;
       },
       {{"imap_host", "imap.gmail.com"}, {"imap_port", "143"}},
       {}},
      {"GMAIL in capitals",
       [](AppSettings& s) {
         // The host is compared by exact case, so this one sets off no fill-in and the port stays
         // 0.
         s.smtp_host = "smtp.GMAIL.com";
         s.imap_port = 0;
       },
       {{"imap_host", ""}, {"imap_port", "0"}},
       {}},
      {"gmail with an IMAP host given",
       [](AppSettings& s) {
         // The port fill-in depends on the host fill-in: with an IMAP host given, even port 0 is
         // written as it is.
         s.smtp_host = "smtp.gmail.com";
         s.imap_host = "imap.other.example";
         s.imap_port = 0;
       },
       {{"imap_host", "imap.other.example"}, {"imap_port", "0"}},
       {}},
      {"SMTP account copied",
       [](AppSettings& s) {
         // The user name fills both the sender and the IMAP user, and the password fills the IMAP
         // password. Each is filled only where the field is empty, as the next case shows.
         s.smtp_user = "studio@example.com";
         s.smtp_password = "şifre";
       },
       {{"smtp_from", "studio@example.com"}, {"imap_user", "studio@example.com"}},
       {{"smtp_password", "şifre"}, {"imap_password", "şifre"}}},
      {"given values not replaced",
       [](AppSettings& s) {
         s.smtp_user = "u";
         s.smtp_password = "p";
         s.smtp_from = "f";
         s.imap_user = "iu";
         s.imap_password = "ip";
       },
       {{"smtp_from", "f"}, {"imap_user", "iu"}},
       {{"imap_password", "ip"}}},
      {"conversions",
       [](AppSettings& s) {
         s.smtp_port = 25;
         s.dark_mode = true;
         s.ai_provider = "bundled";
         // Not a model of the bundled provider, so the replacement is what gets written: the table
         // holds the corrected name and not just the loaded record.
         s.openai_model = "llama-3.3-70b-versatile";
         s.public_download_url = "https://abc.example/download/tok/";
       },
       {{"smtp_port", "25"}, {"dark_mode", "true"}, {"openai_model", "gemini-2.5-flash"},
        {"public_download_url", "https://abc.example"}},
       {}},
      {"empty public address", [](AppSettings& s) { s.public_download_url = ""; }, {{"public_download_url", ""}, {"dark_mode", "false"}}, {}},
  };
  for (const auto& c : cases) {
    AppSettings input;
    c.input(input);
    // Kept because the fill-ins must not show in the caller's record, which may still be in use
    // after the save.
    const AppSettings before = input;
    save_settings(conn(), input);
    EXPECT_EQ(input, before) << c.what << ": the caller's record is unchanged";
    const auto t = table();
    // 29 fields less 9 secrets make 20 rows, and the generation row makes 21. A secret that
    // slipped into the table would raise the count. A new field that is not a secret needs this
    // number changed too.
    EXPECT_EQ(t.size(), 21u) << c.what << ": every table key and the secrets' generation written, no secret in the table";
    for (const auto& [k, v] : c.rows) EXPECT_EQ(row(k), v) << c.what << ": " << k;
    for (const auto& [k, v] : c.secrets) EXPECT_EQ(stored(k), v) << c.what << ": " << k;
  }
}

TEST_F(SettingsTest, SaveThenLoadRoundTripsEveryField) {
  const AppSettings s = full_record("one");
  save_settings(conn(), s);
  EXPECT_EQ(load_settings(conn()), s);
  // The round trip above would also pass with the secrets in plain table rows, so this looks at
  // both places: no row in the table, an item in the store.
  for (auto key : vellano::settings::kSecretFields) {
    EXPECT_EQ(row(std::string(key)), std::nullopt) << key;
    EXPECT_TRUE(stored(std::string(key)).has_value()) << key;
  }
}

TEST(AppSettingsJson, WriterKeysOrderAndTypes) {
  const auto j = to_json(AppSettings::defaults());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The order is part of the format, since the reader also accepts the fields as an array by
  // position.
  EXPECT_EQ(keys, kKeys);
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "smtp_port" || it.key() == "imap_port") {
      EXPECT_TRUE(it.value().is_number_integer()) << it.key();
    } else if (it.key() == "dark_mode") {
      EXPECT_TRUE(it.value().is_boolean());
    } else {
      EXPECT_TRUE(it.value().is_string()) << it.key();
    }
  }
  EXPECT_EQ(j["smtp_port"], 587);
  EXPECT_EQ(j["imap_port"], 993);
  // Parsing into a plain nlohmann::json sorts the keys by name, so this also shows that the reader
  // finds object fields by name and not by order.
  EXPECT_EQ(app_settings_from_json(nlohmann::json::parse(to_json(full_record("one")).dump())),
            full_record("one"));
}

TEST(AppSettingsJson, Reader) {
  const nlohmann::json full = nlohmann::json::parse(to_json(full_record("two")).dump());
  auto without = [&](const char* key) {
    auto j = full;
    j.erase(key);
    return j;
  };
  auto with = [&](const char* key, nlohmann::json v) {
    auto j = full;
    j[key] = std::move(v);
    return j;
  };
  // Follows kKeys because `full` iterates its keys in alphabetical order. The list is then cut or
  // padded to n: 28 loses cloudflared_url, 30 gains one "extra" at the end, and 29 is the complete
  // record.
  auto as_array = [&](std::size_t n) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& k : kKeys) a.push_back(full[k]);
    while (a.size() > n) a.erase(a.size() - 1);
    while (a.size() < n) a.push_back("extra");
    return a;
  };
  struct Case {
    const char* what;
    nlohmann::json input;
    const char* error;  // nullptr: accepted
  };
  // The messages are compared word for word. They keep a wrong type (the string "25" for a port)
  // apart from a right type out of range (70000 or -1), and an array too short apart from one too
  // long. An unknown key in an object is accepted.
  const Case cases[] = {
      {"complete object", full, nullptr},
      {"missing cloudflared_url", without("cloudflared_url"), "missing field `cloudflared_url`"},
      {"missing smtp_host", without("smtp_host"), "missing field `smtp_host`"},
      {"extra key", with("unrelated", 1), nullptr},
      {"port as string", with("smtp_port", "25"), "invalid type: string \"25\", expected u16"},
      {"port 70000", with("imap_port", 70000), "invalid value: integer `70000`, expected u16"},
      {"port -1", with("imap_port", -1), "invalid value: integer `-1`, expected u16"},
      {"dark_mode as string", with("dark_mode", "true"), "invalid type: string \"true\", expected a boolean"},
      {"text as null", with("smtp_user", nullptr), "invalid type: null, expected a string"},
      {"array of 29", as_array(29), nullptr},
      {"array of 28", as_array(28), "invalid length 28, expected struct AppSettings with 29 elements"},
      {"array of 30", as_array(30), "invalid length 30, expected fewer elements in array"},
      {"a string", "settings", "invalid type: string \"settings\", expected struct AppSettings"},
      {"null", nullptr, "invalid type: null, expected struct AppSettings"},
  };
  for (const auto& c : cases) {
    if (c.error == nullptr) {
      EXPECT_EQ(app_settings_from_json(c.input), full_record("two")) << c.what;
      continue;
    }
    try {
      app_settings_from_json(c.input);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const vellano::support::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.what;
    }
  }
  // A repeated key can be seen only in the text, since a parsed object keeps one value per key.
  // The text also lacks the other 27 fields, yet the duplicate is what gets reported.
  try {
    app_settings_from_json_text(R"({"smtp_host": "a", "smtp_host": "b"})");
    ADD_FAILURE() << "duplicate accepted";
  } catch (const vellano::support::Error& e) {
    EXPECT_EQ(std::string(e.what()), "duplicate field `smtp_host`");
  }
  EXPECT_EQ(app_settings_from_json_text(to_json(full_record("two")).dump()), full_record("two"));
}

// A save that fails part-way leaves every key, secrets included, as it was.
TEST_F(SettingsTest, SaveFailingAtOneTableKeyChangesNothing) {
  // Each round saves "one", blocks a single key with triggers and tries to save "two". The three
  // keys are the first, a middle and the last of kKeys.
  const AppSettings before = full_record("one");
  for (const char* key : {"smtp_host", "photographer_name", "cloudflared_url"}) {
    // The triggers of the round before are still in the database and would stop the save that sets
    // up this one.
    conn().exec("DROP TRIGGER IF EXISTS fail_insert; DROP TRIGGER IF EXISTS fail_update");
    save_settings(conn(), before);
    // Taken again in each round, after the save, because a successful save moves the generation
    // row forward.
    const auto table_before = table();
    // Two triggers, so the abort comes whether the save writes the row as an insert or as an
    // update.
    conn().exec(std::string("CREATE TRIGGER fail_insert BEFORE INSERT ON settings WHEN NEW.key = '") + key +
                "' BEGIN SELECT RAISE(ABORT, 'yazma engellendi'); END;"
                "CREATE TRIGGER fail_update BEFORE UPDATE ON settings WHEN NEW.key = '" + key +
                "' BEGIN SELECT RAISE(ABORT, 'yazma engellendi'); END;");
    try {
      save_settings(conn(), full_record("two"));
      ADD_FAILURE() << key << ": save succeeded";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "yazma engellendi") << key;
    }
    // A transaction left open would swallow the next save, and the checks below would be reading
    // uncommitted rows.
    EXPECT_EQ(conn().transaction_depth(), 0);
    EXPECT_EQ(table(), table_before) << key;
    // The table check cannot see the secrets. This load can: it passes only if the generation the
    // table names still has all its items in the store.
    EXPECT_EQ(load_settings(conn()), before) << key;
  }
}

TEST_F(SettingsTest, SaveFailingAtOneSecretChangesNothing) {
  const AppSettings before = full_record("one");
  save_settings(conn(), before);
  const auto table_before = table();
  for (const char* key : {"smtp_password", "relay_api_key", "cloudflared_token"}) {
    // Fails the write of one item, in a save that has other secrets to write as well. The table
    // must go on naming the old generation, whose items are untouched.
    store_->fail_set = key;
    try {
      save_settings(conn(), full_record("two"));
      ADD_FAILURE() << key << ": save succeeded";
    } catch (const vellano::support::Error& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.full();
      // All the secrets of full_record("two") end in "-two", so this one search covers every
      // value. It looks at the full text of the error, not just the short message.
      EXPECT_EQ(e.full().find("-two"), std::string::npos) << "no secret value in the error";
    }
    store_->fail_set.clear();
    EXPECT_EQ(table(), table_before) << key;
    EXPECT_EQ(load_settings(conn()), before) << key;
  }
}

// An unreadable secret must be an error and not an empty value. If load gave "" for it, a caller
// that edited the record and saved it would write the empty text over the real key.
TEST_F(SettingsTest, SecretThatCannotBeReadFailsLoadAndSave) {
  save_settings(conn(), full_record("one"));
  store_->fail_get = "openai_api_key";
  EXPECT_THROW(load_settings(conn()), vellano::support::Error);
  // The save fails although the fault is on reading alone, so it too reads the store and stops
  // there.
  EXPECT_THROW(save_settings(conn(), full_record("two")), vellano::support::Error);
  store_->fail_get.clear();
  EXPECT_EQ(load_settings(conn()), full_record("one")) << "a failed read overwrote nothing";
}

// Secrets found as table rows are still loaded. The next save puts them in the store and deletes
// the rows, so that each secret is then kept in one place.
TEST_F(SettingsTest, LegacySecretRowMovesToTheStoreOnSave) {
  put_row("smtp_password", "eski-şifre");
  put_row("whatsapp_token", "eski-token");
  AppSettings s = load_settings(conn());
  EXPECT_EQ(s.smtp_password, "eski-şifre");
  EXPECT_EQ(s.whatsapp_token, "eski-token");
  // Load does not copy the SMTP password to IMAP; that fill-in belongs to the save, and its result
  // is checked below.
  EXPECT_EQ(s.imap_password, "");

  save_settings(conn(), s);
  EXPECT_EQ(row("smtp_password"), std::nullopt);
  EXPECT_EQ(row("whatsapp_token"), std::nullopt);
  EXPECT_EQ(stored("smtp_password"), "eski-şifre");
  EXPECT_EQ(stored("whatsapp_token"), "eski-token");
  EXPECT_EQ(stored("imap_password"), "eski-şifre") << "the IMAP fill-in from the SMTP password";
  EXPECT_EQ(load_settings(conn()).smtp_password, "eski-şifre");
}

TEST_F(SettingsTest, FailedSaveKeepsALegacySecretRow) {
  put_row("smtp_password", "eski-şifre");
  AppSettings s = load_settings(conn());
  s.smtp_password = "yeni-şifre";
  // An insert trigger is enough here: the table holds only the legacy row, so cloudflared_url has
  // no row yet to update.
  conn().exec(
      "CREATE TRIGGER fail_insert BEFORE INSERT ON settings WHEN NEW.key = 'cloudflared_url' "
      "BEGIN SELECT RAISE(ABORT, 'yazma engellendi'); END;");
  EXPECT_THROW(save_settings(conn(), s), std::exception);
  // The old value is back as well as the row: deleting it belongs to the same transaction as the
  // failed write.
  EXPECT_EQ(row("smtp_password"), "eski-şifre");
  // The store was empty before the save, so one leftover item would show here.
  EXPECT_EQ(files_->keys(), std::vector<std::string>{}) << "the new secrets were taken back";
  EXPECT_EQ(load_settings(conn()).smtp_password, "eski-şifre");
}

// A keyring that refuses every call, as a locked one does.
class RefusingStore : public ss::SecretStore {
 public:
  // Throws where a missing item would give nullopt, so a single call to the store cannot pass
  // unnoticed. keys() is not overridden and does what the base class does.
  std::optional<std::string> get(const std::string&) override { throw vellano::support::Error("anahtar zinciri kilitli"); }
  void set(const std::string&, const std::string&) override { throw vellano::support::Error("anahtar zinciri kilitli"); }
  void remove(const std::string&) override { throw vellano::support::Error("anahtar zinciri kilitli"); }
};

TEST_F(SettingsTest, LoadWithoutSecretsNeverAsksTheStore) {
  save_settings(conn(), full_record("one"));
  // Loaded before the legacy row goes in and while the store still answers, since neither this
  // record nor `expected` could be built later.
  const AppSettings full = load_settings(conn());
  put_row("smtp_password", "eski-satir");  // a legacy row is a secret too: never read here

  ss::set_for_testing(std::make_shared<RefusingStore>());
  // Proves that the refusing store is the one in use; without this the load below could pass for
  // the wrong reason.
  EXPECT_THROW(load_settings(conn()), vellano::support::Error);
  const AppSettings bare = vellano::settings::load_settings_without_secrets(conn());

  // The nine secret fields come back empty and the rest must match the full load, including the
  // provider "openai" and its model, with no key there to read.
  AppSettings expected = full;
  expected.smtp_password.clear();
  expected.imap_password.clear();
  expected.gemini_api_key.clear();
  expected.groq_api_key.clear();
  expected.openai_api_key.clear();
  expected.relay_api_key.clear();
  expected.whatsapp_token.clear();
  expected.ngrok_authtoken.clear();
  expected.cloudflared_token.clear();
  EXPECT_EQ(bare, expected);
  EXPECT_EQ(bare.workspace_preset, full.workspace_preset);
  EXPECT_EQ(bare.smtp_host, "smtp.one.example");

  // With nothing stored: the defaults.
  conn().exec("DELETE FROM settings");
  // The refusing store is still in place, so the defaults too must come without a call to it.
  EXPECT_EQ(vellano::settings::load_settings_without_secrets(conn()), AppSettings::defaults());
}

}  // namespace

namespace {

// The store's keys, sorted.
std::vector<std::string> sorted_keys(ss::SecretStore& store) {
  // Sorted because the store's own order is not something to rely on; used for the message of a
  // failed check.
  auto k = store.keys();
  std::sort(k.begin(), k.end());
  return k;
}

// True when every key of the store belongs to generation `gen`.
bool only_generation(ss::SecretStore& store, std::uint64_t gen) {
  // A key that does not parse as a secret's item also gives false. An empty store gives true, so
  // the caller has to compare a loaded record as well to know that the secrets are there.
  for (const auto& k : store.keys()) {
    const auto parsed = settings_store::parse_secret_item_key(k);
    if (!parsed || parsed->second != gen) return false;
  }
  return true;
}

}  // namespace

// A save stopped at each of its steps, by a fault that throws and by the end of the
// process as a kill leaves it, is either the old set or the new one after the next start,
// and the store holds that one generation only.
TEST(SettingsSaveSteps, StoppedAtEachStepLeavesOneWholeSet) {
  for (const bool kill : {false, true}) {
    // The save calls its hook at five steps. Step 6 is never reached, so that round runs the save
    // to its end and checks the finished state in the same way.
    for (int step = 1; step <= 6; ++step) {
      SCOPED_TRACE((kill ? "kill at step " : "throw at step ") + std::to_string(step));
      if (!kill && step > 3) continue;  // after the commit a throw would only report a failure
      const auto dir = vellano::testing::make_temp_dir("settings-steps");
      const std::string db_path = (dir / "v.db").string();
      ss::set_for_testing(ss::open_file_store(dir / "data"));
      AppSettings old_set, new_set;
      {
        vellano::db::Database db(db_path);
        save_settings(db.conn(), full_record("one"));
        // AppSettings has no field for this one, so the new record cannot supply it. It survives
        // only if the save and the clean-up both look after it.
        settings_store::set_setting(db.conn(), "download_secret", "imza-anahtari");
        old_set = load_settings(db.conn());
        new_set = full_record("two");
      }
      // The scope above has closed the database, and now the store goes too, so the child inherits
      // no open SQLite connection. SQLite does not allow one to be carried across a fork.
      ss::set_for_testing(nullptr);

      if (kill) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          ss::set_for_testing(ss::open_file_store(dir / "data"));
          vellano::settings::testing::set_save_step_hook([step](int at) {
            // _exit runs no destructors and no exit handlers, so the transaction and the files are
            // left as they stand at that step. Code 0 means the hook stopped the child; the 3
            // after the save means it ran through.
            if (at == step) ::_exit(0);
          });
          vellano::db::Database db(db_path);
          save_settings(db.conn(), new_set);
          ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // False if a signal ended the child, which keeps a crash in the save from passing for a
        // planned stop.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), step <= 5 ? 0 : 3) << "where the child ended";
      } else {
        ss::set_for_testing(ss::open_file_store(dir / "data"));
        vellano::settings::testing::set_save_step_hook([step](int at) {
          if (at == step) throw vellano::support::Error("adımda durduruldu");
        });
        vellano::db::Database db(db_path);
        EXPECT_THROW(save_settings(db.conn(), new_set), vellano::support::Error);
        // The hook is global. Left in place, it would stop the save that sets up the next round.
        vellano::settings::testing::set_save_step_hook(nullptr);
        ss::set_for_testing(nullptr);
      }

      // The next start: a fresh store over the same files, the clean-up, then a load.
      auto store = ss::open_file_store(dir / "data");
      ss::set_for_testing(store);
      vellano::db::Database db(db_path);
      // Goes by the generation in the database, so one call serves both outcomes: before the
      // commit the leftovers are the new items, after it the old ones.
      settings_store::remove_other_secret_generations(db.conn());
      const AppSettings now = load_settings(db.conn());
      // Up to the commit (step 3) the old set; from it on the new one.
      EXPECT_EQ(now, kill && step >= 4 ? new_set : old_set);
      EXPECT_EQ(settings_store::get_setting(db.conn(), "download_secret"), "imza-anahtari") << "carried into every set";
      // Together with the load above, this shows that the secrets of the current set are all there
      // and that nothing of the other one is left.
      EXPECT_TRUE(only_generation(*store, settings_store::secrets_generation(db.conn()))) << ::testing::PrintToString(sorted_keys(*store));
      ss::set_for_testing(nullptr);
    }
  }
}

TEST_F(SettingsTest, StartUpCleanUpRemovesOnlyOtherGenerationsOfOurSecrets) {
  save_settings(conn(), full_record("one"));
  save_settings(conn(), full_record("two"));
  // The first save makes generation 1 and the second makes 2, so the items planted next, one bare
  // and one with #3, both lie outside the current generation.
  ASSERT_EQ(settings_store::secrets_generation(conn()), 2u);
  files_->set("smtp_password", "kuşak-sıfır");
  files_->set("smtp_password#3", "yarım-kayıt");
  files_->set("baska_bir_sey#1", "bizim değil");
  // Exactly two, the bare item and the #3 one. The items of generation 1 are therefore gone
  // already, removed by the second save, or the count would be higher.
  EXPECT_EQ(settings_store::remove_other_secret_generations(conn()), 2u);
  EXPECT_EQ(files_->get("smtp_password"), std::nullopt);
  EXPECT_EQ(files_->get("smtp_password#3"), std::nullopt);
  EXPECT_EQ(files_->get("baska_bir_sey#1"), "bizim değil") << "not a secret setting of ours";
  EXPECT_EQ(load_settings(conn()), full_record("two"));

  // A database naming a generation this store never held costs the store nothing.
  put_row(settings_store::kSecretsGenerationKey, "40");
  // All the "#2" items now belong to another generation, yet they stay. Deleting them would
  // destroy the only copy of the secrets just because the database and the store do not match.
  EXPECT_EQ(settings_store::remove_other_secret_generations(conn()), 0u);
  EXPECT_EQ(files_->get("smtp_password#2"), "smtp-şifre-two");
}
