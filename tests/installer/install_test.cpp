// ctest-labels: update
#include "commands/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "installer/bundle.h"
#include "installer/fake_bundle.h"
#include "installer/install.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"

namespace vellano::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vellano::testing::ExitRecorder;
using vellano::testing::list_names;
using vellano::testing::make_fake_bundle;
using vellano::testing::make_temp_dir;
using vellano::testing::read_file;
using vellano::testing::snapshot_tree;
using vellano::testing::wait_for_file;
using vellano::testing::write_file;

// The order of the rules decides when a path fits several. A mounted disk wins over a Downloads
// folder on it (/media/ayşe/USB/Downloads gives "dmg"), and Downloads wins over a Desktop inside
// it. Names match as whole path components and by case: .local/optx, İndirilenlerX, /mediax and
// lower-case downloads all end as "other". The English folder names count beside the configured
// ones, and Desktop does so even outside the home folder.
TEST(InstallContext, ClassifiesTheBundlePathInOrder) {
  const UserFolders folders{fs::path("/home/ayşe"), fs::path("/home/ayşe/İndirilenler"), fs::path("/home/ayşe/Masaüstü")};
  struct Case {
    std::optional<fs::path> bundle;
    const char* source;
    bool needs_install;
  } cases[] = {
      {std::nullopt, "dev", false},
      {fs::path("/home/ayşe/.local/opt/Vellano"), "applications", false},
      {fs::path("/media/ayşe/USB/Downloads/Vellano"), "dmg", true},
      {fs::path("/run/media/ayşe/disk/Vellano"), "dmg", true},
      {fs::path("/home/ayşe/Downloads/Vellano"), "downloads", true},
      {fs::path("/home/ayşe/İndirilenler/Vellano-0.1.16/Vellano"), "downloads", true},
      {fs::path("/home/ayşe/Downloads/Desktop/Vellano"), "downloads", true},
      {fs::path("/home/ayşe/Masaüstü/Vellano"), "desktop", true},
      {fs::path("/srv/paylaşım/Desktop/Vellano"), "desktop", true},
      {fs::path("/opt/Vellano"), "other", false},
      {fs::path("/home/ayşe/.local/optx/Vellano"), "other", false},
      {fs::path("/home/ayşe/İndirilenlerX/Vellano"), "other", false},
      {fs::path("/home/ayşe/downloads/Vellano"), "other", false},
      {fs::path("/mediax/Vellano"), "other", false},
  };
  for (const Case& c : cases) {
    const InstallContext ctx = classify_bundle(c.bundle, folders);
    const std::string label = c.bundle ? c.bundle->string() : "(none)";
    EXPECT_EQ(ctx.source, c.source) << label;
    EXPECT_EQ(ctx.needs_install, c.needs_install) << label;
    EXPECT_EQ(ctx.bundle_path, c.bundle ? c.bundle->string() : "") << label;
  }
  // 0xff never occurs in UTF-8. The path reported for it carries U+FFFD (EF BF BD) in that place,
  // so it can still be written as JSON.
  const InstallContext odd = classify_bundle(fs::path("/tmp/\xff/Vellano"), folders);
  EXPECT_EQ(odd.source, "other");
  EXPECT_EQ(odd.bundle_path, "/tmp/\xEF\xBF\xBD/Vellano");
  // Compared as text, so the order of the keys and the compact form are part of what is checked.
  EXPECT_EQ(commands::install::to_json(classify_bundle(fs::path("/media/u/Vellano"), folders)).dump(),
            R"({"needs_install":true,"source":"dmg","bundle_path":"/media/u/Vellano"})");
}

// The folder names come from user-dirs.dirs with $HOME filled in, so a desktop set to Turkish is
// recognised by its own names.
TEST(InstallContext, ReadsTheDesktopsFoldersFromUserDirs) {
  const fs::path home = std::getenv("HOME");
  write_file(fs::path(std::getenv("XDG_CONFIG_HOME")) / "user-dirs.dirs",
             "XDG_DESKTOP_DIR=\"$HOME/Masaüstü\"\nXDG_DOWNLOAD_DIR=\"$HOME/İndirilenler\"\n");
  const UserFolders folders = current_user_folders();
  EXPECT_EQ(classify_bundle(home / "İndirilenler" / "Vellano", folders).source, "downloads");
  EXPECT_EQ(classify_bundle(home / "Masaüstü" / "Vellano", folders).source, "desktop");
  EXPECT_EQ(classify_bundle(home / ".local/opt/Vellano", folders).source, "applications");
  // The environment is shared by the whole test process; a file left here would change the folders
  // later cases see.
  fs::remove(fs::path(std::getenv("XDG_CONFIG_HOME")) / "user-dirs.dirs");
}

// Asks about the running test program itself. The answer expected is the one classify_bundle gives
// for no bundle: "dev", no install, empty path.
TEST(InstallContext, TheBuildTreeIsDev) {
  const InstallContext ctx = commands::install::get_install_context();
  EXPECT_EQ(ctx.source, "dev");
  EXPECT_FALSE(ctx.needs_install);
  EXPECT_EQ(ctx.bundle_path, "");
}

TEST(BundleResolution, FindsTheFirstAncestorWithTheMarkerAsAFile) {
  const fs::path root = make_temp_dir("bundle");
  make_fake_bundle(root / "Vellano", "0.1.16", root / "ran");
  EXPECT_EQ(find_bundle_above(root / "Vellano" / "bin" / "vellano"), root / "Vellano");
  EXPECT_EQ(read_bundle_version(root / "Vellano"), "0.1.16");

  // A marker that is a folder or a link does not count; the search goes on upwards.
  const fs::path inner = root / "Vellano" / "lib" / "x";
  // Two false markers below the real one: a folder of that name in x, a link to the real marker in
  // y. Both searches must pass them and end at the outer Vellano folder.
  fs::create_directories(inner / "vellano-bundle.json");
  fs::create_directories(root / "Vellano" / "lib" / "y");
  fs::create_symlink(root / "Vellano" / "vellano-bundle.json", root / "Vellano" / "lib" / "y" / "vellano-bundle.json");
  EXPECT_EQ(find_bundle_above(inner / "prog"), root / "Vellano");
  EXPECT_EQ(find_bundle_above(root / "Vellano" / "lib" / "y" / "prog"), root / "Vellano");
  // Neither this folder nor the program in it exists, and no folder above holds a marker, so the
  // search runs out at the top.
  EXPECT_EQ(find_bundle_above(root / "elsewhere" / "prog"), std::nullopt);

  for (const char* marker : {"{\"name\": \"Başka\", \"version\": \"1.0.0\"}", "{\"name\": \"Vellano\"}",
                             "{\"name\": \"Vellano\", \"version\": 2}", "[\"Vellano\", \"1.0.0\"]", "bozuk"}) {
    write_file(root / "m" / "vellano-bundle.json", marker);
    EXPECT_EQ(read_bundle_version(root / "m"), std::nullopt) << marker;
  }
}

// Two layers of escaping add up. Quoting puts one backslash before a double quote, $, backtick or
// backslash, then the string rule of desktop files doubles each backslash. So $ becomes \\$ and a
// single backslash becomes four. A percent sign is doubled because Exec uses it for field codes.
TEST(DesktopEntry, ExecQuotesThePathPerTheRules) {
  struct Case {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/home/u/.local/opt/Vellano/bin/vellano", R"("/home/u/.local/opt/Vellano/bin/vellano")"},
      {"/home/a b/Vellano/bin/vellano", R"("/home/a b/Vellano/bin/vellano")"},
      {"/t/a\"b$c`d\\e/vellano", R"("/t/a\\"b\\$c\\`d\\\\e/vellano")"},
      {"/t/100%/vellano", R"("/t/100%%/vellano")"},
      {"/t/ş/vellano", R"("/t/ş/vellano")"},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop_exec(c.path), c.exec) << c.path;
}

// Gives each case a fresh folder tree with a 0.1.16 bundle in a downloads folder and no copy at
// the destination yet; cases that need an older copy make it themselves. Running the bundle's
// program writes root/ran, which is how a case sees that it was started.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = make_temp_dir("install");
    config.bundle = root / "İndirilenler" / "Vellano";
    config.destination = root / "home" / ".local" / "opt" / "Vellano";
    config.data_home = root / "home" / ".local" / "share";
    config.lock_file = root / "data" / "vellano.lock";
    fs::create_directories(config.lock_file.parent_path());
    make_fake_bundle(*config.bundle, "0.1.16", root / "ran", "yeni");
  }
  // The refusal is a switch outside the fixture. TearDown also runs after a failed ASSERT, so a
  // case that turned it on cannot leave it on for the next.
  void TearDown() override { testing::refuse_exchange(false); }

  fs::path root;
  commands::install::InstallConfig config;
  // Owns the exit threads: one still sleeping when a case ends is stopped before its exit.
  vellano::support::ThreadGroup tasks;
};

TEST_F(InstallTest, ReplacesAnOlderCopyStartsItAndExitsAfterTheDelay) {
  make_fake_bundle(config.destination, "0.1.0", root / "old-ran", "eski");
  // A file the new bundle lacks: it must be gone afterwards, which shows that the folder is
  // replaced and not merged.
  write_file(config.destination / "only-in-old.txt", "x");
  // Looks like the working folder of an install that was cut short. The listing below expects
  // Vellano alone, so the install has to clear this away too.
  fs::create_directories(config.destination.parent_path() / ".Vellano-abc123" / "bin");
  const auto expected = snapshot_tree(*config.bundle);

  ExitRecorder exits;
  commands::install::install_to_applications(config, exits.callback(), tasks);
  // Taken after the call returns, while the exit delay may have begun slightly earlier. The check
  // at the end therefore allows 5 ms: the exit must come no sooner than 795 ms after this point.
  const auto returned = std::chrono::steady_clock::now();

  EXPECT_EQ(snapshot_tree(config.destination), expected);
  EXPECT_EQ(list_names(config.destination.parent_path()), std::vector<std::string>{"Vellano"});
  const std::string desktop = read_file(config.data_home / "applications" / "vellano.desktop");
  // The line breaks on both sides make this a match of the whole Exec line, not of a part of it.
  EXPECT_NE(desktop.find("\nExec=\"" + (config.destination / "bin" / "vellano").string() + "\"\n"), std::string::npos)
      << desktop;
  EXPECT_EQ(desktop.rfind("[Desktop Entry]\n", 0), 0u);

  EXPECT_FALSE(wait_for_file(root / "ran", 10s).empty()) << "the installed copy was not started";
  // Means something only after the wait above: by then a program has been started, and it was not
  // the old one.
  EXPECT_FALSE(fs::exists(root / "old-ran"));
  ASSERT_NO_FATAL_FAILURE(exits.expect_one_clean_exit(returned, 800ms - 5ms));
}

// The first install finds no destination. The second finds the copy the first one made but may not
// exchange the two folders, so it has to replace it another way, with the same result and nothing
// left beside it.
TEST_F(InstallTest, IntoAnEmptyPlaceAndWhereTheExchangeIsRefused) {
  ExitRecorder exits;
  commands::install::install_to_applications(config, exits.callback(), tasks);
  EXPECT_EQ(snapshot_tree(config.destination), snapshot_tree(*config.bundle));
  // The first install's exit has to be recorded before the second begins, so the two do not
  // overlap.
  ASSERT_EQ(exits.wait_first(5s), 1u);

  testing::refuse_exchange(true);
  make_fake_bundle(root / "v2" / "Vellano", "0.1.17", root / "ran2", "ikinci");
  config.bundle = root / "v2" / "Vellano";
  ExitRecorder second;
  commands::install::install_to_applications(config, second.callback(), tasks);
  EXPECT_EQ(snapshot_tree(config.destination), snapshot_tree(*config.bundle));
  EXPECT_EQ(list_names(config.destination.parent_path()), std::vector<std::string>{"Vellano"});
  EXPECT_EQ(second.wait_first(5s), 1u);
}

TEST_F(InstallTest, FromTheDestinationNothingIsDone) {
  make_fake_bundle(config.destination, "0.1.16", root / "ran");
  const auto before = snapshot_tree(config.destination.parent_path());
  // The same folder spelled with a trailing slash: comparing the two paths as plain text would
  // miss that source and destination are one.
  config.bundle = config.destination.string() + "/";
  ExitRecorder exits;
  commands::install::install_to_applications(config, exits.callback(), tasks);
  // Waits longer than the 800 ms exit delay, so an exit scheduled by mistake would still be seen.
  EXPECT_EQ(exits.wait_first(1200ms), 0u);
  EXPECT_EQ(snapshot_tree(config.destination.parent_path()), before);
  EXPECT_FALSE(fs::exists(config.data_home / "applications"));
  EXPECT_FALSE(fs::exists(root / "ran"));
}

TEST_F(InstallTest, CopyFailureLeavesTheOldCopy) {
  make_fake_bundle(config.destination, "0.1.0", root / "old-ran", "eski");
  const auto before = snapshot_tree(config.destination);
  // A FIFO is nothing a bundle may hold: the copy stops there.
  ASSERT_EQ(::mkfifo((*config.bundle / "share" / "pipe").c_str(), 0600), 0);
  ExitRecorder exits;
  try {
    // FAIL() records the failure and returns from the test; it does not throw, so the catch below
    // sees only what the install threw.
    commands::install::install_to_applications(config, exits.callback(), tasks);
    FAIL() << "the copy did not fail";
  } catch (const support::Error& e) {
    // The text must start with the Turkish for "could not be copied to the Applications folder",
    // and then name the entry that stopped the copy.
    EXPECT_EQ(std::string(e.what()).rfind("Uygulamalar klasörüne kopyalanamadı: ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("pipe"), std::string::npos) << e.what();
  }
  EXPECT_EQ(snapshot_tree(config.destination), before);
  // The half-made copy must be gone as well, not just kept out of the destination.
  EXPECT_EQ(list_names(config.destination.parent_path()), std::vector<std::string>{"Vellano"});
  EXPECT_EQ(exits.wait_first(1000ms), 0u);
}

TEST_F(InstallTest, NoBundleAndAConcurrentInstallAreRefused) {
  ExitRecorder exits;
  // A copy, so that `config` keeps its bundle for the second half, where only the busy slot may be
  // the reason for the refusal.
  commands::install::InstallConfig no_bundle = config;
  no_bundle.bundle.reset();
  try {
    commands::install::install_to_applications(no_bundle, exits.callback(), tasks);
    FAIL();
  } catch (const support::Error& e) {
    EXPECT_STREQ(e.what(), "Uygulama paketi bulunamadı. Vellano'yu indirdiğiniz paket klasöründen başlatın.");
  }
  {
    // Holds the install slot until the end of this block, as another install or update in progress
    // would.
    InstallSlot busy;
    try {
      commands::install::install_to_applications(config, exits.callback(), tasks);
      FAIL();
    } catch (const support::Error& e) {
      EXPECT_STREQ(e.what(), "Başka bir kurulum veya güncelleme sürüyor");
    }
  }
  EXPECT_FALSE(fs::exists(config.destination));
  EXPECT_EQ(exits.calls().size(), 0u);
}

// The lock file and the program have spaces, quotes or Turkish letters in their names, so the
// waiter must hand both on unchanged. The order is proved by two times in nanoseconds, one written
// by the lock holder and one by the started program.
TEST(Waiter, StartsTheProgramOnlyAfterTheLockHolderEnded) {
  const fs::path dir = make_temp_dir("waiter");
  const fs::path lock = dir / "kilit dosyası";
  const fs::path released = dir / "released";
  const fs::path ran = dir / "ran";
  write_file(dir / "prog 'x'", "#!/bin/sh\ndate +%s%N > '" + ran.string() + "'\n");
  ::chmod((dir / "prog 'x'").c_str(), 0755);
  // The stand-in for the running program: holds the lock, then writes when it lets go.
  const std::string stand_in = "flock '" + lock.string() + "' sh -c 'sleep 0.7; date +%s%N > \"$0\"' '" +
                               released.string() + "' >/dev/null 2>&1 &";
  // The trailing & lets system() return at once, with the lock holder running on in the
  // background.
  ASSERT_EQ(std::system(stand_in.c_str()), 0);
  for (int i = 0; i < 200; ++i) {
    if (std::system(("flock -n '" + lock.string() + "' true 2>/dev/null").c_str()) != 0) break;
    std::this_thread::sleep_for(10ms);
  }
  const pid_t pid = start_waiter(lock, dir / "prog 'x'");
  EXPECT_GT(pid, 0);
  const std::string ran_at = wait_for_file(ran, 10s);
  ASSERT_FALSE(ran_at.empty());
  const std::string released_at = wait_for_file(released, 1s);
  ASSERT_FALSE(released_at.empty());
  EXPECT_GE(std::stoll(ran_at), std::stoll(released_at));
  int status = 0;
  // The waiter is a child of this process: it is reaped here and must have ended by itself with
  // code 0.
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace vellano::installer
