// ctest-labels: bridge
#include <gtest/gtest.h>

#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "activity/activity.h"
#include "app/bridge_fixture.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "tunnel/manager.h"
#include "workspace/reset.h"

namespace vellano::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Seeded as the public address. Whether it is kept or emptied afterwards shows if a save restarted
// the tunnel.
constexpr const char* kStoredAddress = "https://foto.example.com";

// The tests change settings through the bridge and then look at the places a save can touch: the
// tables, the secret store, the delivery cache and the event sink. The helpers read the database
// anew on each call, so a value fetched before a save can be compared with one fetched after it.
class SettingsFixture : public AppFixture {
 protected:
  // A studio with one job, a folder, a log line, a delivery cache, finished onboarding, an
  // active assistant thread, a relay id, a stored public address and a few secrets.
  void seed() {
    // The job is made through the command, so the folder path also yields the wedding_folders row
    // that later checks count.
    auto created = ok("create_wedding", json{{"input",
                                              {{"date", "2025-06-14"},
                                               {"venue", "Çırağan"},
                                               {"email_primary", "ayse@example.com"},
                                               {"phone_primary", "+905551112233"},
                                               {"folder_path", "/srv/foto/ayse"}}}});
    wedding_id = created["id"];
    ok("complete_onboarding");
    {
      auto g = db->lock();
      activity::log_activity(g.conn(), wedding_id, std::nullopt, "test", "satır");
      g->exec("INSERT INTO relay_jobs (job_id, reply, handled_at) VALUES ('j1', 'yanıt', '2025-06-14T10:00:00+00:00')");
      settings::store::set_setting(g.conn(), "assistant_active_thread_id", "thread-1");
      settings::store::set_setting(g.conn(), "relay_client_id", "relay-7");
      settings::store::set_setting(g.conn(), "download_secret", "imza-anahtari");
      auto s = settings::load_settings(g.conn());
      s.smtp_password = "smtp-gizli";
      s.public_download_url = kStoredAddress;
      // This save goes through the settings module and not through the command, so it asks for no
      // tunnel restart. The sink is still empty when a test makes its own save.
      settings::save_settings(g.conn(), s);
    }
    write_file(workspace::delivery_cache_dir() / "d1" / "paket.zip", "zip");
  }

  // The record comes back with its secrets filled in, so this fails while reads from the secret
  // store are set to fail.
  settings::AppSettings stored() {
    auto g = db->lock();
    return settings::load_settings(g.conn());
  }

  // std::nullopt means that the key has no row, which is different from a row holding an empty
  // string.
  std::optional<std::string> setting(const std::string& key) {
    auto g = db->lock();
    return settings::store::get_setting(g.conn(), key);
  }

  // Sends the complete record, as the command takes all settings at once. A test therefore changes
  // a loaded copy, and untouched fields go back with the values they had. The reply is returned
  // unchecked, so failures can be examined too.
  app::CommandReply save(const settings::AppSettings& s) {
    return call("save_settings", json{{"settings", json::parse(settings::to_json(s).dump())}});
  }

  // After a failed save: the seeded records, the settings and the secrets are as they
  // were, and no tunnel restart was asked for.
  void expect_untouched(const settings::AppSettings& before,
                        const std::map<std::string, std::string>& secrets_before) {
    // seed() made one of each. A reset that was not rolled back would show as 0 here.
    EXPECT_EQ(count_rows("weddings"), 1);
    EXPECT_EQ(count_rows("wedding_folders"), 1);
    EXPECT_EQ(count_rows("activity_log"), 1);
    EXPECT_EQ(setting("assistant_active_thread_id"), std::optional<std::string>("thread-1"));
    EXPECT_TRUE(fs::exists(workspace::delivery_cache_dir() / "d1" / "paket.zip"));
    // The whole map is compared, names as well as values, so an item left behind by the failed
    // save is noticed too.
    EXPECT_EQ(secrets->items(), secrets_before);
    auto after = stored();
    EXPECT_EQ(after, before);
    // The named values repeat part of the comparison on purpose: they would catch a record that
    // was already wrong when the test took its copy.
    EXPECT_EQ(after.workspace_preset, "wedding");
    EXPECT_EQ(after.smtp_password, "smtp-gizli");
    EXPECT_EQ(after.public_download_url, kStoredAddress);
    EXPECT_EQ(sink->count(), 0u);
  }

  // Filled by seed() and empty until then.
  std::string wedding_id;
};

// One save: change edits a copy of the stored settings, and the two flags say what must follow.
// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
struct SaveCase {
  const char* name;
  std::function<void(settings::AppSettings&)> change;
  bool reset;
  bool restart;
};

// The fixture already derives from a test class, so the parameter is mixed in through
// WithParamInterface; TestWithParam would bring in a second ::testing::Test base.
class SaveSettingsTable : public SettingsFixture, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(SaveSettingsTable, FlagsAndEffects) {
  const SaveCase& c = GetParam();
  seed();
  auto s = stored();
  c.change(s);
  auto r = save(s);
  ASSERT_TRUE(r.ok) << r.error;
  // Both sides are ordered, so the dump comparison also fixes the order of the two flags and rules
  // out a third key.
  nlohmann::ordered_json expected;
  expected["workspace_reset"] = c.reset;
  expected["tunnel_restarted"] = c.restart;
  EXPECT_EQ(r.value.dump(), expected.dump());

  // The new record is stored either way, secrets included.
  auto now = stored();
  // The words are stored as they were sent: "Wedding" and " Bore " come back with their capital
  // and spaces. Normalising affects what the save sets off, not the stored text.
  EXPECT_EQ(now.workspace_preset, s.workspace_preset);
  EXPECT_EQ(now.dark_mode, s.dark_mode);
  EXPECT_EQ(now.tunnel_provider, s.tunnel_provider);
  // No case touches this password, so it has to survive the reset as well as the rewriting of the
  // settings.
  EXPECT_EQ(now.smtp_password, "smtp-gizli");

  if (c.reset) {
    for (const char* table : {"weddings", "wedding_folders", "activity_log", "audit_log", "file_index",
                              "deliveries", "message_sessions", "messages", "relay_jobs"})
      EXPECT_EQ(count_rows(table), 0) << table;
    // The directory itself goes, not just the package in it, so code that writes to the cache
    // later must be ready to create it.
    EXPECT_FALSE(fs::exists(workspace::delivery_cache_dir()));
    // The key is removed, not emptied. The thread belongs to the data that was wiped.
    EXPECT_EQ(setting("assistant_active_thread_id"), std::nullopt);
  } else {
    // Without a reset the seeded rows must all be there still, even when the tunnel restarts: the
    // two effects are independent.
    EXPECT_EQ(count_rows("weddings"), 1);
    EXPECT_EQ(count_rows("wedding_folders"), 1);
    EXPECT_EQ(count_rows("relay_jobs"), 1);
    EXPECT_TRUE(fs::exists(workspace::delivery_cache_dir() / "d1" / "paket.zip"));
    EXPECT_EQ(setting("assistant_active_thread_id"), std::optional<std::string>("thread-1"));
  }
  // What belongs to the installation stays in every case.
  EXPECT_EQ(setting("onboarding_complete"), std::optional<std::string>("true"));
  EXPECT_EQ(setting("relay_client_id"), std::optional<std::string>("relay-7"));
  EXPECT_EQ(setting("download_secret"), std::optional<std::string>("imza-anahtari"));
  {
    auto g = db->lock();
    // The name of a secret's item depends on a generation number kept in the database. It is read
    // after the save, because a name worked out earlier could belong to another generation.
    const auto item = settings::store::secret_item_key("smtp_password", settings::store::secrets_generation(g.conn()));
    // at() throws when the item is missing, so a wrong generation fails the test just as a wrong
    // value does.
    EXPECT_EQ(secrets->items().at(item), "smtp-gizli") << "in the store, under the generation the database names";
  }

  if (c.restart) {
    // The record sent still carried the old address, so a restart has to empty it even though the
    // caller asked to store it.
    EXPECT_EQ(now.public_download_url, "");
    // Waits for the event, so the check does not depend on it being there at the moment the
    // command returns.
    auto ev = sink->wait_for(1);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->first, "tunnel-status");
    // This state's customer server was never started: the restart says so rather than
    // that a program is connecting.
    const std::string down = tunnel::server_down_status_text(19847);
    EXPECT_EQ(ev->second["message"], down);
    EXPECT_EQ(ev->second["ready"], false);
    EXPECT_EQ(ev->second["running"], false);
    EXPECT_TRUE(ev->second["url"].is_null());
    // The manager's own status must agree with the event, since a window that opens later cannot
    // have seen the event.
    EXPECT_EQ(state().tunnel->status().message, down);
  } else {
    EXPECT_EQ(now.public_download_url, kStoredAddress);
    EXPECT_EQ(sink->count(), 0u);
    // This is the status text from before any restart, so the save left the tunnel manager alone.
    EXPECT_EQ(state().tunnel->status().message, "Bağlantı başlatılıyor...");
  }
}

// The seeded preset is "wedding". "Wedding" normalises to it and "düğün" is an unknown word that
// counts as it, so neither wipes any data, while "photo" does. For the tunnel, a changed token or
// URL is enough to restart it, even with the provider left as it was.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaveSettingsTable,
    ::testing::Values(
        SaveCase{"Unchanged", [](auto&) {}, false, false},
        SaveCase{"DarkModeOnly", [](auto& s) { s.dark_mode = true; }, false, false},
        SaveCase{"StudioNameOnly", [](auto& s) { s.photographer_name = "Işık Foto"; }, false, false},
        SaveCase{"PresetSameAfterNormalising", [](auto& s) { s.workspace_preset = "Wedding"; }, false, false},
        SaveCase{"PresetUnknownWordIsWedding", [](auto& s) { s.workspace_preset = "düğün"; }, false, false},
        SaveCase{"PresetPhoto", [](auto& s) { s.workspace_preset = "photo"; }, true, false},
        SaveCase{"NgrokTokenOnly", [](auto& s) { s.ngrok_authtoken = "ngrok-gizli"; }, false, true},
        SaveCase{"ProviderCloudflared", [](auto& s) { s.tunnel_provider = "cloudflared"; }, false, true},
        SaveCase{"ProviderWithCapitalsAndSpaces", [](auto& s) { s.tunnel_provider = " Bore "; }, false, true},
        SaveCase{"CloudflaredToken", [](auto& s) { s.cloudflared_token = "cf-gizli"; }, false, true},
        SaveCase{"CloudflaredUrl", [](auto& s) { s.cloudflared_url = "https://tunel.example.com"; }, false, true},
        SaveCase{"PresetAndProvider",
                 [](auto& s) {
                   // Both effects in one save: the reset must not swallow the restart, nor the
                   // other way round.
                   s.workspace_preset = "video";
                   s.tunnel_provider = "ngrok";
                 },
                 true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A chosen program is started again by a save with nothing changed unless the tunnel
// shows that very program running.
TEST_F(SettingsFixture, ChosenProgramRestartsUnlessItIsTheOneRunning) {
  seed();
  auto s = stored();
  // s is reused for the later saves, so the provider is still "cloudflared" in them and no longer
  // counts as a change.
  s.tunnel_provider = "cloudflared";
  // Each restart starts a supervisor (none runs here); it is ended before the next save so
  // that only the status each save is given decides.
  auto first = save(s);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.value["tunnel_restarted"], true);
  ASSERT_TRUE(sink->wait_for(1).has_value());
  end_tunnel_supervisor();

  // One round: set the address and the tunnel status, save, and return whether the save reported a
  // restart. The supervisor is ended in each round, so that nothing is left over for the next.
  auto again = [&](bool running, std::optional<std::string> provider) {
    {
      auto g = db->lock();
      // An earlier restart has emptied the address. It is put back so that the checks after a
      // round can tell keeping from clearing.
      settings::store::set_setting(g.conn(), "public_download_url", kStoredAddress);
    }
    tunnel::TunnelStatus st;
    st.running = running;
    st.ready = running;
    st.provider = std::move(provider);
    state().tunnel->set_status_for_tests(st);
    // The program the status names runs.
    if (running) hold_live_tunnel_child();
    // Flips a field that has no bearing on the tunnel, as the DarkModeOnly case shows. Whether a
    // restart follows thus rests on the status alone.
    s.dark_mode = !s.dark_mode;
    auto r = save(s);
    EXPECT_TRUE(r.ok) << r.error;
    end_tunnel_supervisor();
    return r.value["tunnel_restarted"] == true;
  };
  // Running it: left alone, the address kept.
  EXPECT_FALSE(again(true, "cloudflared"));
  // The address belongs to the tunnel that is still running, so losing it here would break a link
  // that works.
  EXPECT_EQ(stored().public_download_url, kStoredAddress);
  // Nothing named (the state after the first restart), another program, or stopped.
  EXPECT_TRUE(again(false, std::nullopt));
  EXPECT_EQ(stored().public_download_url, "");
  // Running is not enough: the running program has to be the chosen one. The last round shows the
  // reverse, the right name on a stopped program.
  EXPECT_TRUE(again(true, "ngrok"));
  EXPECT_TRUE(again(false, "cloudflared"));
}

TEST_F(SettingsFixture, SaveThatFailsAfterTheResetLeavesEverythingWhole) {
  seed();
  {
    auto g = db->lock();
    // Both an insert and an update are blocked, so the write of this key fails whether or not its
    // row exists already. The other keys go through, which makes the save fail partway.
    g->exec(
        "CREATE TRIGGER block_insert BEFORE INSERT ON settings WHEN NEW.key = 'cloudflared_url' "
        "BEGIN SELECT RAISE(ABORT, 'ayar yazılamadı'); END;"
        "CREATE TRIGGER block_update BEFORE UPDATE ON settings WHEN NEW.key = 'cloudflared_url' "
        "BEGIN SELECT RAISE(ABORT, 'ayar yazılamadı'); END;");
  }
  const auto secrets_before = secrets->items();
  auto before = stored();
  auto s = before;
  // The new preset makes the save wipe the data first, and the two new secrets give it something
  // to take back in the secret store.
  s.workspace_preset = "photo";
  s.dark_mode = true;
  s.ngrok_authtoken = "yeni-belirteç";
  s.smtp_password = "yeni-parola";
  auto r = save(s);
  EXPECT_FALSE(r.ok);
  // The trigger's own text must appear in the error, which proves that the save failed at the
  // intended write and not earlier.
  EXPECT_NE(r.error.find("ayar yazılamadı"), std::string::npos) << r.error;
  expect_untouched(before, secrets_before);
}

// The reset and the table writes go through, the commit itself fails (a deferred foreign
// key left dangling by the reset): the secrets the save had already replaced come back.
TEST_F(SettingsFixture, SaveThatFailsAtCommitPutsTheSecretsBack) {
  seed();
  {
    auto g = db->lock();
    // A deferred foreign key is checked at COMMIT and not at the statement. Deleting the job adds
    // a row that refers to it, so the deletion passes and the transaction fails at its very end.
    g->exec(
        "CREATE TABLE commit_guard (wedding_id TEXT REFERENCES weddings(id) DEFERRABLE INITIALLY DEFERRED);"
        "CREATE TRIGGER guard_wedding AFTER DELETE ON weddings "
        "BEGIN INSERT INTO commit_guard (wedding_id) VALUES (OLD.id); END;");
  }
  const auto secrets_before = secrets->items();
  auto before = stored();
  auto s = before;
  // The reset has to run here: without a deleted job the trigger adds no row and the commit would
  // succeed.
  s.workspace_preset = "video";
  s.dark_mode = true;
  s.ngrok_authtoken = "yeni-belirteç";
  s.smtp_password = "yeni-parola";
  auto r = save(s);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("FOREIGN KEY"), std::string::npos) << r.error;
  // The secret store is not covered by the database rollback, so the save has to restore the old
  // items itself.
  expect_untouched(before, secrets_before);
  // The row added by the trigger is gone as well, so the transaction was rolled back as a whole.
  EXPECT_EQ(count_rows("commit_guard"), 0);
}

TEST_F(SettingsFixture, GetSettingsCarriesSecretsToTheWindowOnly) {
  auto s = stored();
  // The password has characters outside ASCII, so it also checks that such text survives the way
  // to the store and back.
  s.smtp_password = "p@rola-ğüş";
  s.openai_api_key = "sk-gizli";
  ASSERT_TRUE(save(s).ok);
  auto got = ok("get_settings");
  EXPECT_EQ(got["smtp_password"], "p@rola-ğüş");
  EXPECT_EQ(got["openai_api_key"], "sk-gizli");
  // The number of settings the window receives. Adding or removing a field means changing it here.
  EXPECT_EQ(got.size(), 29u);
  {
    auto g = db->lock();
    // The patterns are pieces of the two secrets: "gizli" from the key and "rola" from the
    // password. No row of the table may hold either, even inside a longer value.
    auto n = g->query_row("SELECT COUNT(*) FROM settings WHERE value LIKE '%gizli%' OR value LIKE '%rola%'",
                          [](db::Statement& st) { return st.int64(0); });
    EXPECT_EQ(n, 0);
  }
  // With the store unreadable the command must fail. Blank secrets in its place could be written
  // back by the next save, which sends the full record.
  secrets->fail_reads(true);
  auto failed = call("get_settings");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error.find("gizli"), std::string::npos);
  EXPECT_EQ(failed.error.find("rola"), std::string::npos);
}

TEST_F(SettingsFixture, OnboardingFlag) {
  // Nothing has been stored yet, so a missing flag counts as not complete.
  EXPECT_EQ(ok("is_onboarding_complete"), false);
  EXPECT_TRUE(ok("complete_onboarding").is_null());
  EXPECT_EQ(ok("is_onboarding_complete"), true);
  EXPECT_TRUE(ok("reset_onboarding").is_null());
  EXPECT_EQ(ok("is_onboarding_complete"), false);
  // Resetting writes "false" and keeps the key, so readers must look at the value and not at
  // whether the key exists.
  EXPECT_EQ(setting("onboarding_complete"), std::optional<std::string>("false"));
}

// Adds a view of the data directory, so that the tests can check the stored picture both as a file
// and as the path in the settings.
class ProfileImage : public SettingsFixture {
 protected:
  fs::path data_dir() { return branding::resolve_app_data_dir(); }
  std::vector<std::string> avatar_files() {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error code, a directory that does not exist yet gives an empty list and no
    // exception.
    for (const auto& e : fs::directory_iterator(data_dir(), ec)) {
      const std::string name = e.path().filename().string();
      // A name containing "avatar" anywhere counts, so a leftover under another extension or a
      // temporary copy would show up too.
      if (name.find("avatar") != std::string::npos) out.push_back(name);
    }
    // The order of a directory listing is not specified, so the names are sorted before they are
    // compared.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ProfileImage, SetReplaceSetAgainToItselfAndClear) {
  const fs::path src_dir = make_temp_dir("pics");
  // The contents are plain text. These pictures are accepted by their extension, and the bytes
  // serve to tell the two files apart.
  write_file(src_dir / "eski.jpg", "JPEGDATA");
  write_file(src_dir / "Yeni Foto.PNG", "PNGDATA");

  auto first = ok("set_profile_image", json{{"sourcePath", (src_dir / "eski.jpg").string()}});
  EXPECT_EQ(first, (data_dir() / "profile-avatar.jpg").string());
  EXPECT_EQ(avatar_files(), std::vector<std::string>{"profile-avatar.jpg"});

  // Capital extension and surrounding spaces: stored under the lower-case extension, and
  // the earlier picture goes.
  auto second = ok("set_profile_image", json{{"sourcePath", "  " + (src_dir / "Yeni Foto.PNG").string() + "\t"}});
  const std::string stored_png = (data_dir() / "profile-avatar.png").string();
  EXPECT_EQ(second, stored_png);
  // The extension is part of the stored name, so the new file does not overwrite the old one. The
  // .jpg has to be deleted separately.
  EXPECT_EQ(avatar_files(), std::vector<std::string>{"profile-avatar.png"});
  EXPECT_EQ(read_file(stored_png), "PNGDATA");
  EXPECT_EQ(stored().profile_image_path, stored_png);

  // Choosing the stored picture again keeps it.
  auto again = ok("set_profile_image", json{{"sourcePath", stored_png}});
  EXPECT_EQ(again, stored_png);
  EXPECT_EQ(avatar_files(), std::vector<std::string>{"profile-avatar.png"});
  // Source and target are the same file here. Removing the old picture before copying would
  // destroy the source, so the contents are checked and not just the name.
  EXPECT_EQ(read_file(stored_png), "PNGDATA");
  EXPECT_EQ(stored().profile_image_path, stored_png);

  EXPECT_TRUE(ok("clear_profile_image").is_null());
  EXPECT_TRUE(avatar_files().empty());
  EXPECT_EQ(stored().profile_image_path, "");
  // Clearing removes the stored copy; the user's own file stays.
  EXPECT_TRUE(fs::exists(src_dir / "Yeni Foto.PNG"));
}

TEST_F(ProfileImage, RefusedSources) {
  const fs::path src_dir = make_temp_dir("pics");
  write_file(src_dir / "not.txt", "x");
  write_file(src_dir / "uzantisiz", "x");
  write_file(src_dir / "foto.png.exe", "x");
  // A directory with a picture's extension: it exists and its name is fine, so only a check for a
  // regular file refuses it.
  fs::create_directories(src_dir / "klasor.png");
  struct Case {
    std::string path;
    const char* error;
  };
  // The first three are refused as not found, among them a path that is blank once trimmed. The
  // others exist but have the wrong ending: in foto.png.exe the last extension counts, and
  // uzantisiz has none.
  const Case cases[] = {
      {(src_dir / "yok.png").string(), "Dosya bulunamadı"},
      {(src_dir / "klasor.png").string(), "Dosya bulunamadı"},
      {"   ", "Dosya bulunamadı"},
      {(src_dir / "not.txt").string(), "Yalnızca PNG, JPG, WEBP veya GIF seçin"},
      {(src_dir / "uzantisiz").string(), "Yalnızca PNG, JPG, WEBP veya GIF seçin"},
      {(src_dir / "foto.png.exe").string(), "Yalnızca PNG, JPG, WEBP veya GIF seçin"},
  };
  for (const auto& c : cases) {
    auto r = call("set_profile_image", json{{"sourcePath", c.path}});
    EXPECT_FALSE(r.ok) << c.path;
    EXPECT_EQ(r.error, c.error) << c.path;
  }
  // After all the refusals there must be neither a file nor a path in the settings.
  EXPECT_TRUE(avatar_files().empty());
  EXPECT_EQ(stored().profile_image_path, "");
}

TEST_F(ProfileImage, SettingsThatCannotBeReadLeaveThePicture) {
  const fs::path src_dir = make_temp_dir("pics");
  write_file(src_dir / "eski.jpg", "JPEGDATA");
  write_file(src_dir / "yeni.png", "PNGDATA");
  const std::string stored_jpg = ok("set_profile_image", json{{"sourcePath", (src_dir / "eski.jpg").string()}});

  // The settings hold secrets, so a failing secret store makes them unreadable as a whole,
  // although the picture's path is not a secret.
  secrets->fail_reads(true);
  auto set = call("set_profile_image", json{{"sourcePath", (src_dir / "yeni.png").string()}});
  auto clear = call("clear_profile_image");
  // Reads are allowed again before the checks, because stored() needs them.
  secrets->fail_reads(false);

  for (const auto* r : {&set, &clear}) {
    EXPECT_FALSE(r->ok);
    // The error of the secret store has to reach the caller, for setting and for clearing alike.
    EXPECT_NE(r->error.find("anahtar deposu kilitli"), std::string::npos) << r->error;
  }
  // Neither command may touch the files before the settings have been read. Otherwise yeni.png
  // would be copied in, or the .jpg deleted while the settings still point to it.
  EXPECT_EQ(avatar_files(), std::vector<std::string>{"profile-avatar.jpg"});
  EXPECT_EQ(read_file(stored_jpg), "JPEGDATA");
  EXPECT_EQ(stored().profile_image_path, stored_jpg);
}

}  // namespace
}  // namespace vellano::testing
