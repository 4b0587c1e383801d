// ctest-labels: media
#include "scanner/paths.h"
#include "platform/fs.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
namespace ai = vellano::scanner::auto_import;

// Checks the folder path helpers, partly on a real tree with a link in it and partly on tables of
// paths that need not exist. The temporary directory is made canonical first, because the expected
// strings would not match the resolved ones if it were itself reached through a link.
TEST(FolderPaths, CanonicalAndParent) {
  const fs::path dir = fs::canonical(vellano::testing::make_temp_dir("paths"));
  fs::create_directories(dir / "real" / "sub");
  fs::create_directory_symlink(dir / "real", dir / "link");
  const std::string real = (dir / "real").string();

  // Links, "." and ".." resolved; a path that does not exist comes back unchanged.
  EXPECT_EQ(ai::canonical_folder_path((dir / "link").string()), real);
  EXPECT_EQ(ai::canonical_folder_path((dir / "real" / "sub" / ".." / ".").string()), real);
  // The folder "yok" does not exist, so the ".." after it stays in the result instead of being
  // shortened as text.
  const std::string missing = (dir / "yok" / ".." / "x").string();
  EXPECT_EQ(ai::canonical_folder_path(missing), missing);
  EXPECT_EQ(ai::canonical_folder_path(""), "");

  EXPECT_EQ(ai::parent_canonical((dir / "link" / "sub").string()), std::optional<std::string>(real));
  // Appending "" adds a trailing "/", which must not make "sub" its own parent.
  EXPECT_EQ(ai::parent_canonical((dir / "link" / "sub" / "").string()), std::optional<std::string>(real));
  EXPECT_EQ(ai::parent_canonical("/"), std::nullopt);
  EXPECT_EQ(ai::parent_canonical(""), std::nullopt);
  // The root has no parent, but a folder directly below it has the root.
  EXPECT_EQ(ai::parent_canonical("/tek"), std::optional<std::string>("/"));
}

TEST(FolderPaths, EntryNames) {
  // A trailing "/" or "." is passed over, while ".." gives no name. The byte \xfe never occurs in
  // UTF-8 and becomes U+FFFD, written here as its three bytes.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"/Volumes/A/2024_06_12 Hilton", "2024_06_12 Hilton"},
      {"/Volumes/A/2024_06_12 Hilton/", "2024_06_12 Hilton"},
      {"/Volumes/A/Düğün/.", "Düğün"},
      {"göreli", "göreli"},
      {"/", ""},
      {"", ""},
      {"/a/..", ""},
      {"/a/Ay\xfe", "Ay\xEF\xBF\xBD"},
  };
  for (const auto& [path, want] : names) EXPECT_EQ(ai::folder_entry_name(path), want) << path;

  // Equal last components in other parents are not a change; another name is.
  EXPECT_FALSE(ai::folder_entry_name_changed("/Volumes/A/2024_06_12 Ali", "/Volumes/B/2024_06_12 Ali"));
  EXPECT_TRUE(ai::folder_entry_name_changed("/Volumes/A/2024_06_12 Ali", "/Volumes/A/2024_06_12 Ali Can"));
}

TEST(FolderPaths, WithinAtASlashBoundary) {
  struct Row {
    const char *path, *folder;
    bool want;
  };
  // A bare prefix test would accept "Ali Can/c.jpg" for the folder "Ali". A folder lies within
  // itself, and "/" already ends at its boundary.
  const std::vector<Row> rows = {
      {"/Volumes/A/2024_06_01 Ali", "/Volumes/A/2024_06_01 Ali", true},
      {"/Volumes/A/2024_06_01 Ali/Video/x.mp4", "/Volumes/A/2024_06_01 Ali", true},
      {"/Volumes/A/2024_06_01 Ali/y.jpg", "/Volumes/A/2024_06_01 Ali/", true},
      {"/Volumes/A/2024_06_01 Ali Can/c.jpg", "/Volumes/A/2024_06_01 Ali", false},
      {"/Volumes/A/2024_06_01 Al", "/Volumes/A/2024_06_01 Ali", false},
      {"/Volumes/A", "/Volumes/A/2024_06_01 Ali", false},
      {"/x.jpg", "/", true},
  };
  for (const auto& r : rows) EXPECT_EQ(vellano::platform::fs::path_within(r.path, r.folder), r.want) << r.path;
}

}  // namespace
