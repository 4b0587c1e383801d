// ctest-labels: storage media
#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/database.h"
#include "support/error.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
namespace pfs = vellano::platform::fs;
using vellano::testing::make_temp_dir;
using vellano::testing::read_file;
using vellano::testing::write_file;

// The 07777 mask drops the file-type bits and keeps the permission bits with setuid, setgid and
// sticky, so results compare directly with values such as 0600. A failed stat is recorded without
// ending the test, and the zeroed struct then makes the result 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Directory iteration has no fixed order, so the names are sorted before callers compare them with
// a literal list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

using Replace = void (*)(const std::string&, const std::string&, const std::string&, mode_t);

TEST(ReplaceFile, WritesTheCallersModeAndLeavesNoTemporaryFile) {
  const struct {
    const char* what;
    Replace fn;
    mode_t umask_value;
    mode_t mode;
    bool existing;
    mode_t expected;
  } cases[] = {
      {"private new file", pfs::replace_file, 0, 0600, false, 0600},
      {"private over a world-readable file", pfs::replace_file, 0, 0600, true, 0600},
      {"shared file", pfs::replace_file, 0, 0644, true, 0644},
      {"the umask narrows", pfs::replace_file, 022, 0666, false, 0644},
      {"data-folder file", pfs::replace_data_file, 0, 0600, true, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto dir = make_temp_dir("replace");
    if (c.existing) {
      write_file(dir / "f.json", "old content");
      // The old file starts at 0777, so a replacement that inherited its mode would miss the
      // expected 0600 or 0644.
      fs::permissions(dir / "f.json", fs::perms::all);
    }
    // The umask belongs to the whole process, so it is set just for the call and put back before
    // the next case writes its old file. With 022 a requested 0666 becomes 0666 & ~022 = 0644.
    const mode_t old_mask = ::umask(c.umask_value);
    c.fn(dir.string(), "f.json", "new", c.mode);
    ::umask(old_mask);
    EXPECT_EQ(read_file(dir / "f.json"), "new");
    EXPECT_EQ(mode_of(dir / "f.json"), c.expected);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"f.json"});
  }
}

TEST(ReplaceFile, FailureKeepsTheOldFileAndSaysWhy) {
  const auto dir = make_temp_dir("replace-fail");
  // The target is a folder: the rename fails after the temporary file was written.
  fs::create_directories(dir / "target" / "inside");
  try {
    pfs::replace_file(dir.string(), "target", "data", 0600);
    FAIL() << "expected an error";
  } catch (const vellano::support::Error& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
  }
  EXPECT_TRUE(fs::is_directory(dir / "target" / "inside"));
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"target"}) << "temporary file left behind";
  // A folder that does not exist.
  EXPECT_THROW(pfs::replace_file((dir / "missing").string(), "f", "data", 0600), vellano::support::Error);
}

TEST(ReadFile, SaysWhyItFailed) {
  const auto dir = make_temp_dir("read");
  // errno is cleared before each failing read so that a value left by an earlier call cannot
  // satisfy the check.
  errno = 0;
  EXPECT_EQ(pfs::read_file((dir / "missing").string()), std::nullopt);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(pfs::read_file(dir.string()), std::nullopt);
  EXPECT_EQ(errno, EINVAL);
  // The explicit length 3 keeps the zero byte and the b after it; a string built from the bare
  // literal would stop at "a".
  write_file(dir / "f", std::string("a\0b", 3));
  EXPECT_EQ(pfs::read_file((dir / "f").string()), std::string("a\0b", 3));
}

// The database layer installs its probe, so disk access under its mutex ends a test
// program at once, while the data folder's own files may still be written.
TEST(LockProbeDeathTest, DiskAccessUnderTheDatabaseMutexAborts) {
  // The threadsafe style starts the test program afresh for each death check and runs this test up
  // to that statement, so the child takes the lock itself before the call that must abort.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto dir = make_temp_dir("probe");
  auto shared = std::make_shared<vellano::db::DbMutex>(vellano::db::Database((dir / "v.db").string()));
  {
    // The guard holds the mutex to the end of this block. The same stat_path call that dies here
    // must succeed after it, which ties the abort to the lock and not to the path.
    auto guard = shared->lock();
    EXPECT_NO_THROW(pfs::replace_data_file(dir.string(), "record", "file\n", 0600));
    EXPECT_DEATH(pfs::stat_path(dir.string()), "called while the database mutex is held");
    EXPECT_DEATH(pfs::replace_file(dir.string(), "x", "y", 0600), "replace_file called while");
  }
  EXPECT_TRUE(pfs::stat_path(dir.string()).has_value());
  EXPECT_EQ(read_file(dir / "record"), "file\n");
}

}  // namespace
