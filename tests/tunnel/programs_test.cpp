// ctest-labels: tunnel
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "branding/paths.h"
#include "platform/user_dirs.h"
#include "tunnel/programs.h"
#include "tunnel/migration.h"
#include "tunnel_fixture.h"

namespace vellano::testing {
namespace {

using tunnel::TunnelProvider;

class ProgramsTest : public TunnelFixture {};

// Plain names keep the expected lists short and make a failed comparison readable.
std::vector<std::string> names(const std::vector<TunnelProvider>& order) {
  std::vector<std::string> out;
  for (auto p : order) out.push_back(tunnel::display_name(p));
  return out;
}

TEST_F(ProgramsTest, ProviderOrderTable) {
  struct Case {
    std::string setting;
    bool blocked;
    bool cloudflared;
    std::string token;
    std::vector<std::string> want;
  };
  // The blocked mark drops bore only when cloudflared is there to replace it: with cloudflared
  // absent, a blocked auto still gives bore. An empty setting acts like auto, and the ngrok name
  // is matched without regard to case or outer spaces. Choosing ngrok without a token gives an
  // empty list and not a fallback to the others.
  const std::vector<Case> cases = {
      {"auto", false, true, "", {"bore", "cloudflared"}},
      {"cloudflared", false, true, "", {"cloudflared", "bore"}},
      {"cloudflared", false, false, "", {"bore"}},
      {"cloudflared", true, true, "", {"cloudflared"}},
      {"auto", true, false, "", {"bore"}},
      {"auto", true, true, "", {"cloudflared"}},
      {"bore", false, false, "", {"bore"}},
      {"", false, false, "", {"bore"}},
      {"  NGROK ", false, true, "tok-123456", {"ngrok"}},
      {"ngrok", false, true, "", {}},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Removes the program left by the previous row, so that a row with cloudflared set to false
    // really has none.
    std::filesystem::remove(bin / "cloudflared", ec);
    if (c.cloudflared) fake("cloudflared", "exec sleep 30");
    setting("tunnel_provider", c.setting);
    setting("ngrok_authtoken", c.token);
    state().tunnel->set_bore_isp_blocked(c.blocked);
    EXPECT_EQ(names(tunnel::provider_order(state())), c.want) << c.setting << " blocked=" << c.blocked;
  }
}

TEST_F(ProgramsTest, NgrokTokenFromConfigFilesWithQuotes) {
  const auto home = *platform::home_dir();
  setenv("XDG_CONFIG_HOME", (home / "xdg").c_str(), 1);
  std::error_code ec;
  std::filesystem::remove_all(home / "xdg" / "ngrok", ec);
  std::filesystem::remove_all(home / ".ngrok2", ec);
  // Both places for a config file were just emptied, so a blank setting has nothing to fall back
  // on.
  EXPECT_EQ(tunnel::resolve_ngrok_authtoken("  "), "");
  std::filesystem::create_directories(home / ".ngrok2");
  // Covers a Windows line ending, an indented key and two layers of quotes at once; all of them
  // must be stripped to leave abc123.
  write_file(home / ".ngrok2" / "ngrok.yml", "version: 2\r\n  authtoken: \"'abc123'\"\r\n");
  EXPECT_EQ(tunnel::resolve_ngrok_authtoken(""), "abc123");
  std::filesystem::create_directories(home / "xdg" / "ngrok");
  // The first authtoken line has no value and must be passed over for the second. The .ngrok2 file
  // still holds abc123, so the answer "first" also shows that the XDG file is asked before it.
  write_file(home / "xdg" / "ngrok" / "ngrok.yml", "authtoken:\nauthtoken: 'first'\n");
  EXPECT_EQ(tunnel::resolve_ngrok_authtoken(""), "first");
  // A token in the setting wins over both files and is trimmed.
  EXPECT_EQ(tunnel::resolve_ngrok_authtoken(" set "), "set");
  setting("tunnel_provider", "ngrok");
  setting("ngrok_authtoken", "");
  // The setting is empty here, so ngrok is offered on the strength of the token in the file alone.
  EXPECT_EQ(names(tunnel::provider_order(state())), std::vector<std::string>{"ngrok"});
  std::filesystem::remove_all(home / "xdg" / "ngrok", ec);
  std::filesystem::remove_all(home / ".ngrok2", ec);
}

TEST_F(ProgramsTest, PathSearchTakesOnlyAbsoluteEntries) {
  const auto rel = std::filesystem::path("relbin");
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  // Three entries: a relative one, the fixture's bin folder with a trailing slash, and an absolute
  // folder that does not exist. A relative entry would make the program found depend on the
  // current folder, so it is the one to be dropped.
  setenv("PATH", ("relbin:" + bin.string() + "/:/nonexistent").c_str(), 1);
  cfg.search_path = true;
  cfg.cloudflared_candidates = {"~/.local/bin/cloudflared"};
  apply();
  const auto cands = tunnel::program_candidates(cfg.cloudflared_candidates, "cloudflared");
  // Restored before the assertions, since a failing ASSERT returns at once and would leave the
  // changed PATH to the tests after it.
  setenv("PATH", saved.c_str(), 1);
  // One configured candidate, with its tilde expanded to the home folder, comes first, followed by
  // the two absolute PATH entries. The list holds places to look and does not check that a file is
  // there, which is why /nonexistent/cloudflared is in it.
  ASSERT_EQ(cands.size(), 3u);
  EXPECT_EQ(cands[0], (*platform::home_dir() / ".local/bin/cloudflared").string());
  EXPECT_EQ(cands[1], (bin / "cloudflared").string());
  EXPECT_EQ(cands[2], "/nonexistent/cloudflared");
}

TEST_F(ProgramsTest, HangingProbeIsKilledAndReaped) {
  // exec replaces the shell but keeps its process id, so the number written to the file is that of
  // the sleep that hangs.
  write_file(bin / "cloudflared", "#!/bin/sh\necho $$ > '" + (bin / "pid").string() + "'\nexec sleep 60\n");
  ::chmod((bin / "cloudflared").c_str(), 0755);
  cfg.probe_timeout = std::chrono::milliseconds(300);
  apply();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(tunnel::find_cloudflared());
  // The probe may take 300 ms and the sleep lasts 60 seconds. Five seconds leaves room for a slow
  // machine and still shows that the probe did not wait for the program to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  const pid_t pid = std::stoi(read_file(bin / "pid"));
  // Reaped: no longer our child, and gone.
  int st = 0;
  // A negative result means there is no such child to wait for. A child killed but not reaped
  // would give its own id here.
  EXPECT_LT(waitpid(pid, &st, WNOHANG), 0);
  // Signal 0 sends nothing and only asks whether the process exists. It would still succeed for a
  // zombie, so this also needs the reaping.
  EXPECT_NE(kill(pid, 0), 0);
}

TEST_F(ProgramsTest, BoreNeedsItsNameInTheVersionOutput) {
  // The script runs and exits with 0, so only the missing name in its output can make the check
  // fail.
  write_file(bin / "bore", "#!/bin/sh\necho something-else\n");
  ::chmod((bin / "bore").c_str(), 0755);
  EXPECT_FALSE(tunnel::is_valid_bore_binary((bin / "bore").string()));
  const auto own = tunnel::data_folder_bore();
  std::filesystem::create_directories(own.parent_path());
  write_file(own, "#!/bin/sh\necho nope\n");
  ::chmod(own.c_str(), 0755);
  EXPECT_FALSE(tunnel::find_bore());
  EXPECT_FALSE(std::filesystem::exists(own));  // a failing own copy is deleted
  // The name is accepted in any mix of upper and lower case.
  write_file(own, "#!/bin/sh\necho 'BORE-cli 0.6.0'\n");
  ::chmod(own.c_str(), 0755);
  EXPECT_EQ(tunnel::find_bore(), own.string());
  const auto tools = tunnel::to_json(tunnel::tunnel_tools_status());
  // Comparing the text fixes the order of the keys as well as their values.
  EXPECT_EQ(tools.dump(), R"({"cloudflaredInstalled":false,"ngrokInstalled":false,"boreInstalled":true})");
}

TEST_F(ProgramsTest, NamedTunnelRules) {
  // The example hosts and a blank address count as placeholders, whatever the case of the letters.
  // A valid address needs http or https and a host below the bare domain: indir.studyo.com passes
  // and studyo.com does not.
  EXPECT_TRUE(tunnel::is_placeholder_cloudflare_url("https://indir.example.com"));
  EXPECT_TRUE(tunnel::is_placeholder_cloudflare_url("  "));
  EXPECT_TRUE(tunnel::is_placeholder_cloudflare_url("https://a.SITENIZ.com"));
  EXPECT_FALSE(tunnel::is_valid_named_tunnel_url("https://studyo.com"));
  EXPECT_TRUE(tunnel::is_valid_named_tunnel_url("http://indir.studyo.com"));
  EXPECT_FALSE(tunnel::is_valid_named_tunnel_url("ftp://indir.studyo.com"));
  // A whole command line may be pasted in place of the token; the word after --token is taken and
  // the trailing space is dropped.
  auto named = tunnel::cloudflare_named_config("cloudflared run --token eyJhIjoiYiJ9 ", "https://indir.studyo.com");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->first, "eyJhIjoiYiJ9");
  // Text that is no command line is used as the token after trimming. An empty token or an address
  // that fails the rules above gives no config, as the next two checks show.
  EXPECT_EQ(tunnel::cloudflare_named_config(" plain ", "https://indir.studyo.com")->first, "plain");
  EXPECT_FALSE(tunnel::cloudflare_named_config("", "https://indir.studyo.com"));
  EXPECT_FALSE(tunnel::cloudflare_named_config("eyJx", "https://studyo.com"));
}

TEST_F(ProgramsTest, MigrationTable) {
  struct Case {
    std::string provider, ngrok_token, cf_token, cf_url, public_url;
    bool changed;
    std::string want_provider, want_cf_url, want_public;
  };
  // ngrok without a token becomes auto and its saved ngrok address is cleared; with a token it
  // stays. cloudflared stays only with both a token and a valid address. A placeholder or
  // bare-domain address is cleared even when the provider is already auto, and that alone counts
  // as a change. The bore row keeps its public address.
  const std::vector<Case> cases = {
      {"ngrok", "", "", "", "https://a.ngrok-free.app", true, "auto", "", ""},
      {"ngrok", "tok-abcdef", "", "", "", false, "ngrok", "", ""},
      {"", "", "", "", "", true, "auto", "", ""},
      {"cloudflared", "", "", "", "", true, "auto", "", ""},
      {"cloudflared", "", "eyJt", "https://indir.studyo.com", "", false, "cloudflared", "https://indir.studyo.com", ""},
      {"auto", "", "", "https://indir.example.com", "", true, "auto", "", ""},
      {"auto", "", "", "https://studyo.com", "", true, "auto", "", ""},
      {"bore", "", "", "", "http://1.2.3.4:5", false, "bore", "", "http://1.2.3.4:5"},
  };
  const auto home = *platform::home_dir();
  std::error_code ec;
  // A token in an ngrok config file would count like one in the setting, so the old folder is
  // removed and XDG_CONFIG_HOME points at a folder this test does not create. The first row then
  // has no token from any source.
  std::filesystem::remove_all(home / ".ngrok2", ec);
  setenv("XDG_CONFIG_HOME", (home / "none").c_str(), 1);
  for (const auto& c : cases) {
    setting("tunnel_provider", c.provider);
    setting("ngrok_authtoken", c.ngrok_token);
    setting("cloudflared_token", c.cf_token);
    setting("cloudflared_url", c.cf_url);
    setting("public_download_url", c.public_url);
    bool changed;
    {
      auto g = db->lock();
      changed = tunnel::migrate_tunnel_settings_for_cloudflare(g.conn());
    }
    EXPECT_EQ(changed, c.changed) << c.provider << " " << c.cf_url;
    EXPECT_EQ(setting("tunnel_provider"), c.want_provider) << c.provider;
    EXPECT_EQ(setting("cloudflared_url"), c.want_cf_url) << c.cf_url;
    EXPECT_EQ(setting("public_download_url"), c.want_public) << c.public_url;
  }
  // All three conditions are needed: the auto provider, an ngrok address and the flag. The next
  // two checks each take one of them away, first the flag and then the provider.
  EXPECT_TRUE(tunnel::should_clear_ngrok_cache_for_auto_cloudflare(" Auto ", "https://x.NGROK.app", true));
  EXPECT_FALSE(tunnel::should_clear_ngrok_cache_for_auto_cloudflare("auto", "https://x.ngrok.app", false));
  EXPECT_FALSE(tunnel::should_clear_ngrok_cache_for_auto_cloudflare("bore", "https://x.ngrok.app", true));
}

// A token that cannot be read is not the same as no token. If the migration confused the two, a
// locked keyring would turn a working ngrok choice into auto, as in the first row of the table
// above.
TEST_F(ProgramsTest, LockedKeyringDecidesNoNgrokMigration) {
  setting("tunnel_provider", "ngrok");
  setting("ngrok_authtoken", "tok-locked");
  secrets->fail_reads(true);
  bool changed;
  {
    auto g = db->lock();
    changed = tunnel::migrate_tunnel_settings_for_cloudflare(g.conn());
  }
  // Reads work again before the checks, so only the migration ran with the keyring failing.
  secrets->fail_reads(false);
  EXPECT_FALSE(changed);
  EXPECT_EQ(setting("tunnel_provider"), "ngrok");
}

}  // namespace
}  // namespace vellano::testing
