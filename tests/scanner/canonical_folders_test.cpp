// ctest-labels: media
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "scanner/file_index.h"
#include "db/folder_scope.h"
#include "support/clock.h"
#include "support/temp_home.h"

namespace vellano::scanner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A link re-pointed on disk is seen once the folder rows change or the cached form ages
// out; until then the scan reuses the form it resolved.
TEST(CanonicalFolders, ReusedUntilTheScopeChangesOrTheFormAgesOut) {
  const fs::path base = vellano::testing::make_temp_dir("canon");
  fs::create_directories(base / "a");
  fs::create_directories(base / "b");
  const fs::path link = base / "job";
  fs::create_directory_symlink(base / "a", link);
  const fs::path real_a = fs::canonical(base / "a");
  const fs::path real_b = fs::canonical(base / "b");

  support::clock::testing::set(std::chrono::system_clock::now());
  EXPECT_EQ(canonical_folders({link.string()}), std::vector<std::string>{real_a.string()});

  fs::remove(link);
  fs::create_directory_symlink(base / "b", link);
  EXPECT_EQ(canonical_folders({link.string()}), std::vector<std::string>{real_a.string()});

  support::clock::testing::advance(11s);
  EXPECT_EQ(canonical_folders({link.string()}), std::vector<std::string>{real_b.string()});

  fs::remove(link);
  fs::create_directory_symlink(base / "a", link);
  db::folder_scope_changed();
  EXPECT_EQ(canonical_folders({link.string()}), std::vector<std::string>{real_a.string()});
  support::clock::testing::reset();
}

}  // namespace
}  // namespace vellano::scanner
