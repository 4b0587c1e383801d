// ctest-labels: storage
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "db/database.h"
#include "platform/secret_store.h"
#include "settings/store.h"
#include "support/temp_home.h"

namespace ss = vellano::platform::secret_store;
using vellano::settings::store::get_setting;
using vellano::settings::store::is_secret_key;
using vellano::settings::store::set_setting;

namespace {

// Each test gets a fresh folder with its own database and file-backed secret store. The store is
// installed through set_for_testing, so get_setting and set_setting reach it although they are
// handed only the connection. The tests write through one side and then look behind it: row()
// reads the table and store_->get() reads the secret store, which shows where a value really ended
// up.
class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto dir = vellano::testing::make_temp_dir("store");
    db_ = std::make_unique<vellano::db::Database>((dir / "v.db").string());
    store_ = ss::open_file_store(dir / "data");
    ss::set_for_testing(store_);
  }
  // Uninstalls this test's store, so that the next test does not start with it still in place.
  void TearDown() override { ss::set_for_testing(nullptr); }
  vellano::db::Connection& conn() { return db_->conn(); }
  // Reads the table directly, past get_setting and its lookup in the secret store. No value means
  // there is no row; an empty string means a row that holds one.
  std::optional<std::string> row(const std::string& key) {
    auto st = conn().prepare("SELECT value FROM settings WHERE key = ?1");
    st.bind(1, key);
    return st.step() ? std::optional<std::string>(st.text(0)) : std::nullopt;
  }
  std::unique_ptr<vellano::db::Database> db_;
  std::shared_ptr<ss::SecretStore> store_;
};

TEST_F(SettingsStoreTest, UpsertReadsAndReplaces) {
  EXPECT_EQ(get_setting(conn(), "onboarding_complete"), std::nullopt);
  set_setting(conn(), "onboarding_complete", "false");
  EXPECT_EQ(get_setting(conn(), "onboarding_complete"), "false");
  set_setting(conn(), "onboarding_complete", "true");
  EXPECT_EQ(get_setting(conn(), "onboarding_complete"), "true");
  // An empty value is stored and read back as "", which is not the same as absent. It also counts
  // as a row: two writes to onboarding_complete share one row, this adds the second, so the count
  // below is 2.
  set_setting(conn(), "studio_name", "");
  EXPECT_EQ(get_setting(conn(), "studio_name"), "");
  EXPECT_EQ(conn().query_row("SELECT COUNT(*) FROM settings", [](auto& st) { return st.int64(0); }), 2);
}

TEST_F(SettingsStoreTest, SecretKeysLiveOnlyInTheStore) {
  for (const char* key : {"smtp_password", "imap_password", "gemini_api_key", "groq_api_key", "openai_api_key",
                          "relay_api_key", "whatsapp_token", "ngrok_authtoken", "cloudflared_token",
                          "download_secret"}) {
    EXPECT_TRUE(is_secret_key(key)) << key;
    set_setting(conn(), key, std::string("v-") + key);
    EXPECT_EQ(row(key), std::nullopt) << key;
    EXPECT_EQ(store_->get(key), std::string("v-") + key);
    EXPECT_EQ(get_setting(conn(), key), std::string("v-") + key);
  }
  // Names are matched exactly: a neighbouring key and an upper-case spelling are both ordinary
  // settings.
  EXPECT_FALSE(is_secret_key("smtp_user"));
  EXPECT_FALSE(is_secret_key("SMTP_PASSWORD"));
}

TEST_F(SettingsStoreTest, LegacySecretRowIsReadThenMovedByTheNextWrite) {
  // Inserted with SQL because set_setting would send this key to the secret store and leave no
  // row.
  conn().execute("INSERT INTO settings (key, value) VALUES ('download_secret', 'legacy-key')");
  EXPECT_EQ(get_setting(conn(), "download_secret"), "legacy-key");
  // The value is the same as before, so the move must not depend on the value having changed.
  set_setting(conn(), "download_secret", "legacy-key");
  EXPECT_EQ(row("download_secret"), std::nullopt);
  EXPECT_EQ(store_->get("download_secret"), "legacy-key");
  EXPECT_EQ(get_setting(conn(), "download_secret"), "legacy-key");
}

TEST_F(SettingsStoreTest, StoreItemWinsOverALegacyRow) {
  store_->set("relay_api_key", "current");
  conn().execute("INSERT INTO settings (key, value) VALUES ('relay_api_key', 'stale')");
  EXPECT_EQ(get_setting(conn(), "relay_api_key"), "current");
}

TEST_F(SettingsStoreTest, DatabaseFailureIsAnErrorNotAbsent) {
  conn().exec("DROP TABLE settings");
  EXPECT_THROW(get_setting(conn(), "onboarding_complete"), std::exception);
  EXPECT_THROW(set_setting(conn(), "onboarding_complete", "true"), std::exception);
  // A secret with no item falls back to the table, whose failure is an error too.
  EXPECT_THROW(get_setting(conn(), "download_secret"), std::exception);
}

}  // namespace
