// ctest-labels: jobs
#include "platform/user_dirs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_home.h"

namespace vellano::platform {
namespace {

namespace fs = std::filesystem;

TEST(UserDirsParse, Values) {
  // A fixed home keeps the expected paths independent of the account that runs the test.
  const fs::path home = "/home/ayse";
  struct Row {
    const char* text;
    std::optional<fs::path> want;
  };
  // The accepted rows cover $HOME expansion, a trailing slash being dropped, spaces around the
  // equals sign, escaped quotes, a trailing comment and an unquoted value. When a key appears
  // twice the later line wins, so a followed by b gives /home/ayse/b.
  const std::vector<Row> rows = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/İndirilenler\"\n", fs::path("/home/ayse/İndirilenler")},
      {"XDG_DOWNLOAD_DIR=\"/mnt/disk/indir/\"\n", fs::path("/mnt/disk/indir")},
      {"  XDG_DOWNLOAD_DIR = \"$HOME/Yeni \\\"klasör\\\"\"  # yorum\n", fs::path("/home/ayse/Yeni \"klasör\"")},
      {"XDG_DOWNLOAD_DIR=$HOME/Bare\n", fs::path("/home/ayse/Bare")},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", fs::path("/home/ayse/b")},
      // Switched off (the home itself), relative, other keys, comments: nothing.
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/home/ayse\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIRS=\"/x\"\n", std::nullopt},
      {"# XDG_DOWNLOAD_DIR=\"/x\"\n", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Belgeler\"", std::nullopt},
      {"", std::nullopt},
      // "$HOMEX" is not the home variable.
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/a\"\n", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(parse_user_dir(row.text, "XDG_DOWNLOAD_DIR", home), row.want) << row.text;
  }
  // Without a known home a $HOME value cannot be expanded and yields nothing, while an absolute
  // path needs no home and still works.
  EXPECT_EQ(parse_user_dir("XDG_DOWNLOAD_DIR=\"$HOME/a\"", "XDG_DOWNLOAD_DIR", std::nullopt), std::nullopt);
  EXPECT_EQ(parse_user_dir("XDG_DOWNLOAD_DIR=\"/abs\"", "XDG_DOWNLOAD_DIR", std::nullopt), fs::path("/abs"));
}

class UserDirsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = testing::make_temp_dir("config");
    saved_ = std::getenv("XDG_CONFIG_HOME");
    // Points the lookup at an empty temporary folder, so the developer's own user-dirs.dirs cannot
    // influence the results.
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
  }
  fs::path config_;
  std::optional<std::string> saved_;
};

TEST_F(UserDirsFile, FallsBackWithoutFile) {
  // The dereference needs home_dir() to hold a value, which the next check ties to the HOME
  // variable.
  const fs::path home = *home_dir();
  EXPECT_EQ(home, fs::path(std::getenv("HOME")));
  // With no file in the config folder, each lookup falls back to the English folder name under
  // home.
  EXPECT_EQ(user_download_dir(), home / "Downloads");
  EXPECT_EQ(user_documents_dir(), home / "Documents");
  EXPECT_EQ(user_desktop_dir(), home / "Desktop");
}

TEST_F(UserDirsFile, ReadsFileAndFallsBackPerKey) {
  const fs::path home = *home_dir();
  // The documents key is left out on purpose: the fallback works per key, so Documents takes its
  // default while the other two come from the file.
  testing::write_file(config_ / "user-dirs.dirs",
                      "# written by xdg-user-dirs-update\n"
                      "XDG_DESKTOP_DIR=\"$HOME/Masaüstü\"\n"
                      "XDG_DOWNLOAD_DIR=\"$HOME/İndirilenler\"\n");
  // Checked first because the folder lookups below are meant to read the file just written there.
  EXPECT_EQ(config_dir(), config_);
  EXPECT_EQ(user_download_dir(), home / "İndirilenler");
  EXPECT_EQ(user_documents_dir(), home / "Documents");
  EXPECT_EQ(user_desktop_dir(), home / "Masaüstü");
}

}  // namespace
}  // namespace vellano::platform
