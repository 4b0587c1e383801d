// ctest-labels: platform
#include <gtest/gtest.h>

#include <vector>

#include "platform/fs.h"

namespace {

TEST(PathWithin, WholeComponentsOnly) {
  struct Row {
    const char *path, *folder;
    bool want;
  };
  const std::vector<Row> rows = {
      {"/a/b/c.pdf", "/a/b", true},
      {"/a/b", "/a/b", true},
      {"/a/b/c", "/a/b/", true},
      {"/a/b/c", "/a/b//", true},
      {"/a/bc/d", "/a/b", false},
      {"/a", "/a/b", false},
      {"/a/b", "/a/b/c", false},
      {"/x.jpg", "/", true},
      {"relative/x.jpg", "/", false},
      // A missing folder holds nothing, not everything.
      {"/a/b", "", false},
      {"", "", false},
      // Text is compared as it is: Turkish letters are bytes like any other.
      {"/Arşiv/Düğün/1.jpg", "/Arşiv/Düğün", true},
      {"/Arşiv/Düğünler/1.jpg", "/Arşiv/Düğün", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(vellano::platform::fs::path_within(r.path, r.folder), r.want) << r.path << " in " << r.folder;
  }
}

}  // namespace
