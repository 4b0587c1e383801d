// ctest-labels: bridge
#include <gtest/gtest.h>

#include "app/bridge_fixture.h"
#include "delivery/server.h"
#include "delivery/signing_key.h"
#include "settings/store.h"
#include "support/clock.h"
#include "tunnel/manager.h"

namespace vellano::testing {
namespace {

class StateTest : public AppFixture {};

TEST_F(StateTest, BackgroundCopySharesEverything) {
  state::AppState copy = state().clone_for_background();
  EXPECT_EQ(copy.db.get(), state().db.get());
  EXPECT_EQ(copy.download_server.get(), state().download_server.get());
  EXPECT_EQ(copy.tunnel.get(), state().tunnel.get());
  EXPECT_EQ(copy.download_secret.get(), state().download_secret.get());

  // The copy's sending end reaches the one receiver, also before anybody waits on it.
  ASSERT_TRUE(copy.watch_sender.send("/media/disk/2025"));
  EXPECT_EQ(services->watch_receiver.try_recv(), std::optional<std::string>("/media/disk/2025"));

  // A change made through the copy is seen through the original.
  {
    auto g = copy.db->lock();
    settings::store::set_setting(g.conn(), "onboarding_complete", "true");
  }
  EXPECT_EQ(ok("is_onboarding_complete"), true);
  copy.tunnel->stop(nullptr);
  EXPECT_EQ(state().tunnel->status().message, "Durduruldu");

  // The slot the download server reads holds a copy of the same state.
  auto from_slot = state::state_from_slot(state().download_server->app_state_slot());
  ASSERT_TRUE(from_slot.has_value());
  EXPECT_EQ(from_slot->db.get(), state().db.get());
  EXPECT_EQ(state().download_server->signing_key().get(), state().download_secret.get());
  EXPECT_EQ(state().download_server->port(), 19847);
}

TEST_F(StateTest, SigningKeyMadeWhenMissingOrEmpty) {
  for (const char* stored : std::vector<const char*>{"", nullptr}) {
    secrets = std::make_shared<MemorySecretStore>();
    platform::secret_store::set_for_testing(secrets);
    auto g = db->lock();
    if (stored) settings::store::set_setting(g.conn(), "download_secret", stored);
    auto key = delivery::load_or_create_signing_key(g.conn());
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->size(), 36u);
    EXPECT_EQ(secrets->items().at("download_secret"), *key);
    // The next read finds the same key.
    EXPECT_EQ(delivery::load_or_create_signing_key(g.conn()), key);
  }
}

TEST_F(StateTest, UnreadableKeyIsNeverReplacedAndIsReadAgainLater) {
  {
    auto g = db->lock();
    settings::store::set_setting(g.conn(), "download_secret", "kayitli-anahtar");
  }
  secrets->fail_reads(true);
  {
    auto g = db->lock();
    EXPECT_EQ(delivery::load_or_create_signing_key(g.conn()), std::nullopt);
  }
  support::clock::testing::set(std::chrono::system_clock::now());
  delivery::SigningKey key(db, std::nullopt);
  try {
    key.get();
    ADD_FAILURE() << "a key was handed out while the store could not be read";
  } catch (const support::Error& e) {
    EXPECT_STREQ(e.what(), delivery::kSigningKeyUnavailableText);
  }
  EXPECT_EQ(key.known(), std::nullopt);
  EXPECT_EQ(secrets->items().at("download_secret"), "kayitli-anahtar");

  // A failed read is not repeated for 30 s, even once the store answers again.
  secrets->fail_reads(false);
  EXPECT_THROW(key.get(), support::Error);
  support::clock::testing::advance(std::chrono::seconds(30));
  EXPECT_EQ(key.get(), "kayitli-anahtar");
  // Once known it is not read again.
  secrets->fail_reads(true);
  EXPECT_EQ(key.get(), "kayitli-anahtar");
  {
    auto g = db->lock();
    EXPECT_EQ(key.get_locked(g.conn()), "kayitli-anahtar");
  }
  support::clock::testing::reset();
}

TEST_F(StateTest, NewKeyIsUsedWhenItCannotBeStored) {
  secrets->fail_writes(true);
  auto g = db->lock();
  auto key = delivery::load_or_create_signing_key(g.conn());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 36u);
  EXPECT_TRUE(secrets->items().empty());
}

}  // namespace
}  // namespace vellano::testing
