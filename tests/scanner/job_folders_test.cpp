// ctest-labels: media
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scanner/file_index.h"
#include "scanner/job_folders.h"

namespace vellano::scanner {
namespace {

// Job A holds the archive folder /a; job B a folder nested in it; job C a sibling that
// only shares B's name as a prefix; job D shares A's folder itself.
const std::vector<JobFolderSet::Folder> kArchive = {
      {"/a", "A"},
      {"/a/2024 Ali", "B"},
      {"/a/2024 Ali Can", "C"},
      {"/a/2024 Ali/", "B"},  // the same folder stored with a trailing "/"
      {"/b", "A"},
      {"/shared", "D"},
      {"/shared", "E"},
      {"/a.old", "C"},
};

JobFolderSet archive() { return JobFolderSet::from_canonical(kArchive); }

TEST(JobFolderSet, OthersWithinAFolderAreTheNestedOnesOnly) {
  const JobFolderSet set = archive();
  struct Case {
    const char* root;
    const char* job;
    std::vector<std::string> want;
  } cases[] = {
      {"/a", "A", {"/a/2024 Ali", "/a/2024 Ali Can"}},
      {"/a/", "A", {"/a/2024 Ali", "/a/2024 Ali Can"}},
      {"/a/2024 Ali", "C", {"/a/2024 Ali"}},
      {"/a/2024 Ali", "B", {}},
      {"/a/2024 Al", "A", {}},
      {"/shared", "D", {"/shared"}},
      {"/", "A", {"/a.old", "/a/2024 Ali", "/a/2024 Ali Can", "/shared"}},
      {"/none", "A", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set.others_within(c.root, c.job), c.want) << c.root << " for " << c.job;
  }
}

TEST(JobFolderSet, AFileBelongsToTheDeepestJobFolderHoldingIt) {
  const JobFolderSet set = archive();
  struct Case {
    const char* path;
    const char* job;
    bool belongs;
  } cases[] = {
      {"/a/x.jpg", "A", true},
      {"/a/2024 Ali/x.jpg", "A", false},
      {"/a/2024 Ali/x.jpg", "B", true},
      {"/a/2024 Ali Can/x.jpg", "A", false},
      {"/a/2024 Ali Can/x.jpg", "B", false},
      {"/a/2024 Ali Can/x.jpg", "C", true},
      {"/a/2024 Alix/x.jpg", "A", true},
      {"/a.old/x.jpg", "A", false},
      {"/b/2024 Ali/x.jpg", "A", true},
      {"/elsewhere/x.jpg", "A", false},
      // A job without folders keeps what lies in no job's folder.
      {"/elsewhere/x.jpg", "Z", true},
      {"/a/x.jpg", "Z", false},
      // A folder that two jobs share is given to neither, as the scan leaves it.
      {"/shared/x.jpg", "D", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set.belongs(c.path, c.job), c.belongs) << c.path << " for " << c.job;
    // The same answer as the rule tested against every folder one by one.
    std::vector<std::string> others;
    for (const auto& f : kArchive) {
      if (f.wedding_id != c.job) others.push_back(f.canonical);
    }
    EXPECT_EQ(set.belongs(c.path, c.job), belongs_to_job(c.path, set.own(c.job), others)) << c.path;
  }
  EXPECT_EQ(set.own("A"), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(set.own("Z").empty());
}

}  // namespace
}  // namespace vellano::scanner
