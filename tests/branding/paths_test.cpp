// ctest-labels: storage
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "branding/paths.h"
#include "platform/data_dir.h"
#include "support/error.h"
#include "support/sys_error.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using vellano::branding::resolve_app_data_dir;
using vellano::branding::resolve_db_path;
using vellano::platform::data_dir::create_private_dir;

namespace {

// Keeps HOME and XDG_DATA_HOME as they were before the test.
class PathsTest : public ::testing::Test {
 protected:
  // Environment variables belong to the whole process, so a value set by one test would reach the
  // next one. Both are read here, before the test body changes them.
  void SetUp() override {
    saved_home_ = get("HOME");
    saved_xdg_ = get("XDG_DATA_HOME");
  }
  void TearDown() override {
    put("HOME", saved_home_);
    put("XDG_DATA_HOME", saved_xdg_);
  }
  // An unset variable gives nullopt and a variable set to nothing gives an empty string, so put
  // can bring back either state. The value is copied because a later setenv may overwrite or move
  // the text getenv points to.
  static std::optional<std::string> get(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  // An empty optional removes the variable, while an optional holding "" sets it to nothing. The
  // tables below use both, since an unset and an empty XDG_DATA_HOME are separate rows.
  static void put(const char* name, const std::optional<std::string>& v) {
    if (v) {
      setenv(name, v->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

 private:
  std::optional<std::string> saved_home_, saved_xdg_;
};

// What stands at a path before the call under test. A DanglingLink has a name in its parent
// folder, but following it finds nothing.
enum class Entry { None, Dir, File, DanglingLink };

// The parent of p must already exist for a link. Its target is a sibling called missing-target,
// which no test creates, so the link stays broken.
void make(const fs::path& p, Entry e) {
  switch (e) {
    case Entry::None: break;
    case Entry::Dir: fs::create_directories(p); break;
    case Entry::File: vellano::testing::write_file(p, "x"); break;
    case Entry::DanglingLink: fs::create_symlink(p.parent_path() / "missing-target", p); break;
  }
}

// The mask drops the file type and keeps the permission, set-id and sticky bits, so a folder with
// st_mode 040700 gives 0700. If stat fails, the expectation is recorded and the zeroed struct
// gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The earlier name wins only when "Vellano" leads to nothing and "Ostrevane" exists. A plain file
// counts as existing for both names, while a dangling link counts as absent.
TEST_F(PathsTest, DataFolderChoice) {
  struct Case {
    const char* what;
    Entry current;
    Entry earlier;
    const char* expected;
  };
  const Case cases[] = {
      {"both exist", Entry::Dir, Entry::Dir, "Vellano"},
      {"only the earlier", Entry::None, Entry::Dir, "Ostrevane"},
      {"neither", Entry::None, Entry::None, "Vellano"},
      {"a plain file named Vellano", Entry::File, Entry::Dir, "Vellano"},
      {"earlier is a plain file", Entry::None, Entry::File, "Ostrevane"},
      {"dangling link named Vellano", Entry::DanglingLink, Entry::Dir, "Ostrevane"},
  };
  for (const auto& c : cases) {
    // Each row gets its own base folder, so entries made for one row cannot decide the result of
    // the next.
    const auto base = vellano::testing::make_temp_dir("xdg");
    setenv("XDG_DATA_HOME", base.c_str(), 1);
    make(base / "Vellano", c.current);
    make(base / "Ostrevane", c.earlier);
    EXPECT_EQ(resolve_app_data_dir(), base / c.expected) << c.what;
    if (c.current == Entry::None && c.earlier == Entry::None) {
      EXPECT_FALSE(fs::exists(base / "Vellano")) << "resolving must not create the folder";
    }
  }
}

// The home folder the password database gives for this user.
fs::path password_database_home() {
  // getpwuid returns a pointer to storage that later calls may reuse, so the folder is copied into
  // a path. A missing entry or a folder that is not absolute gives an empty path, which the caller
  // checks.
  const passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] != '/') return {};
  return fs::path(pw->pw_dir);
}

TEST_F(PathsTest, BaseFolderFromEnvironment) {
  const auto home = vellano::testing::make_temp_dir("home");
  const auto xdg = vellano::testing::make_temp_dir("xdg");
  const fs::path account_home = password_database_home();
  // Three rows build on this folder. With an empty one they would expect a relative path, so the
  // test stops here.
  ASSERT_FALSE(account_home.empty()) << "this user has no home folder in the password database";
  struct Case {
    const char* what;
    std::optional<std::string> home;
    std::optional<std::string> xdg;
    fs::path expected;
  };
  const Case cases[] = {
      {"XDG_DATA_HOME set", home.string(), xdg.string(), xdg / "Vellano"},
      {"XDG_DATA_HOME unset", home.string(), std::nullopt, home / ".local/share/Vellano"},
      {"XDG_DATA_HOME empty", home.string(), std::string(), home / ".local/share/Vellano"},
      {"XDG_DATA_HOME relative", home.string(), std::string("rel/share"), home / ".local/share/Vellano"},
      // Without HOME the account's home folder is used, never the working directory.
      {"no HOME and no XDG_DATA_HOME", std::nullopt, std::nullopt, account_home / ".local/share/Vellano"},
      {"empty HOME", std::string(), std::nullopt, account_home / ".local/share/Vellano"},
      {"relative HOME", std::string("rel/home"), std::nullopt, account_home / ".local/share/Vellano"},
      {"no HOME, XDG_DATA_HOME set", std::nullopt, xdg.string(), xdg / "Vellano"},
  };
  for (const auto& c : cases) {
    // Both variables are written for every row, including the unset ones, so nothing is left over
    // from the row before.
    put("HOME", c.home);
    put("XDG_DATA_HOME", c.xdg);
    EXPECT_EQ(resolve_app_data_dir(), c.expected) << c.what;
  }
}

// The folder is chosen first and the file inside it second. "ostre-vane.db" is used only when it
// exists and "vellano.db" does not; with neither file the answer is "vellano.db", even in the
// earlier folder.
TEST_F(PathsTest, DatabaseFileChoice) {
  struct Case {
    const char* what;
    bool earlier_folder_only;
    bool current_file;
    bool earlier_file;
    const char* expected;
  };
  const Case cases[] = {
      {"only the earlier file", false, false, true, "Vellano/ostre-vane.db"},
      {"both files", false, true, true, "Vellano/vellano.db"},
      {"neither file", false, false, false, "Vellano/vellano.db"},
      {"earlier folder with earlier file", true, false, true, "Ostrevane/ostre-vane.db"},
      {"earlier folder with both files", true, true, true, "Ostrevane/vellano.db"},
      {"earlier folder, no file", true, false, false, "Ostrevane/vellano.db"},
  };
  for (const auto& c : cases) {
    const auto base = vellano::testing::make_temp_dir("xdg");
    setenv("XDG_DATA_HOME", base.c_str(), 1);
    // Only one of the two folders is made, so the folder choice is settled and the row tests the
    // file choice alone.
    const auto dir = base / (c.earlier_folder_only ? "Ostrevane" : "Vellano");
    fs::create_directories(dir);
    // The files are empty because their presence, not their content, decides the choice.
    if (c.current_file) vellano::testing::write_file(dir / "vellano.db", "");
    if (c.earlier_file) vellano::testing::write_file(dir / "ostre-vane.db", "");
    EXPECT_EQ(resolve_db_path(), base / c.expected) << c.what;
  }
}

// The folders in between are checked as well as the last one. An ordinary mkdir with umask 022
// would leave them at 0755, open for others to list.
TEST(CreatePrivateDir, MakesMissingParentsOwnerOnly) {
  const auto root = vellano::testing::make_temp_dir("priv");
  const auto dir = root / "a" / "b" / "Vellano";
  create_private_dir(dir);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(root / "a"), 0700u);
  EXPECT_EQ(mode_of(root / "a" / "b"), 0700u);
  // Calling again on an existing folder is fine.
  EXPECT_NO_THROW(create_private_dir(dir));
}

TEST(CreatePrivateDir, TightensAnExistingFolder) {
  const auto dir = vellano::testing::make_temp_dir("open");
  // chmod ignores the umask, so the folder really starts at 0777 and the later 0700 must come from
  // create_private_dir.
  fs::permissions(dir, fs::perms::all);
  create_private_dir(dir);
  EXPECT_EQ(mode_of(dir), 0700u);
}

// Two different obstacles: first a file where a parent folder is needed, then a file at the target
// path itself.
TEST(CreatePrivateDir, FileInTheWayIsAnError) {
  const auto root = vellano::testing::make_temp_dir("blocked");
  vellano::testing::write_file(root / "Vellano", "not a folder");
  try {
    create_private_dir(root / "Vellano" / "inner");
    // Reached only if nothing was thrown; without it, a call that quietly returned would pass the
    // test.
    FAIL() << "expected an error";
  } catch (const vellano::support::Error& e) {
    EXPECT_NE(std::string(e.what()).find("Klasör oluşturulamadı"), std::string::npos) << e.full();
  }
  // A bare mkdir on an existing file reports EEXIST, yet the expected reason is the text of
  // ENOTDIR, so callers learn that the path is not a folder.
  try {
    create_private_dir(root / "Vellano");
    FAIL() << "expected an error";
  } catch (const vellano::support::Error& e) {
    // The system's own reason, in the process locale's language.
    EXPECT_NE(e.full().find(vellano::support::errno_text(ENOTDIR)), std::string::npos) << e.full();
  }
}

}  // namespace
