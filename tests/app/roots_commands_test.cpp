// ctest-labels: bridge discovery
//
// The watched roots, the disk view and the library-wide passes through the bridge, over a
// real folder tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/bridge_fixture.h"
#include "app/commands.h"
#include "watcher/startup_sync.h"

namespace vellano::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the bridge commands for watched folders against real directories and checks both the JSON
// answers and the rows left in the database. Folders are made first, then a root or a job is
// registered, and only then do the discovery, scan, removal or purge passes run. That order
// matters, because each pass changes rows that later counts in the same test rely on.
class RootCommands : public AppFixture {
 public:
  void SetUp() override {
    AppFixture::SetUp();
    tree = make_temp_dir("roots");
  }
  std::string mkdir(const std::string& rel) {
    fs::create_directories(tree / rel);
    return (tree / rel).string();
  }
  // Registers the job by command instead of by discovery, so its folder may lie under no root at
  // all. The id converts from JSON on return, which throws if the answer holds no string there.
  std::string job_with_folder(const std::string& folder, const std::string& date = "2024-06-12") {
    auto created = ok("create_wedding", json{{"input",
                                              {{"date", date},
                                               {"venue", "Salon"},
                                               {"email_primary", "musteri@example.com"},
                                               {"phone_primary", "+905551112233"},
                                               {"folder_path", folder}}}});
    return created["id"];
  }
  fs::path tree;
};

TEST_F(RootCommands, AddListRemoveAndTheRefusal) {
  const std::string a = mkdir("Arsiv");
  auto root = ok("add_watched_root", json{{"path", a}});
  ASSERT_TRUE(root.is_object());
  EXPECT_EQ(root["path"], a);
  auto again = ok("add_watched_root", json{{"path", a}});
  // Comparing the whole dumps means a repeated add must answer the same record, id included.
  EXPECT_EQ(again.dump(), root.dump());
  // Both adds reach the folder watcher.
  EXPECT_EQ(services->watch_receiver.try_recv(), a);
  EXPECT_EQ(services->watch_receiver.try_recv(), a);
  // No pass runs on its own: the folder waits for the screen's discovery.
  mkdir("Arsiv/2024_06_12 Hilton");
  EXPECT_EQ(count_rows("weddings"), 0);

  auto refused = call("add_watched_root", json{{"path", "/"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "İzlenen klasör kök dizin (/) ya da göreli bir yol olamaz");
  EXPECT_FALSE(call("add_watched_root", json{{"path", "göreli/yol"}}).ok);
  // Both accepted adds were already taken from the channel, so an empty receiver shows that
  // neither refused path was sent to the watcher.
  EXPECT_FALSE(services->watch_receiver.try_recv());

  auto list = ok("list_watched_roots");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], root["id"]);

  auto found = ok("discover_weddings_from_folders");
  EXPECT_EQ(found["discovered"], 1);

  auto unknown = call("remove_watched_root", json{{"id", "yok"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.error, "İzlenen klasör bulunamadı");
  auto removed = ok("remove_watched_root", json{{"id", root["id"]}});
  // The one project and one folder are those the discovery above created. The text comparison also
  // fixes the order of the keys.
  EXPECT_EQ(removed.dump(), R"({"removed_projects":1,"removed_folders":1})");
  EXPECT_EQ(count_rows("weddings"), 0);
  EXPECT_EQ(ok("purge_detached_projects").dump(), "0");
}

TEST_F(RootCommands, AJobOutsideEveryRootSurvivesEverythingButPurge) {
  ok("add_watched_root", json{{"path", mkdir("Arsiv")}});
  // This folder is a sibling of the watched one under the same temporary tree, so no root covers
  // it.
  const std::string outside = job_with_folder(mkdir("Eski disk/2024_06_12 Hilton"));

  ::testing::internal::CaptureStderr();
  watcher::run_startup_sync(*db);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Başlangıç senkronu: 1 klasör, 1 proje izlenen klasörlerin dışında (silinmedi)"),
            std::string::npos)
      << log;

  EXPECT_EQ(ok("list_weddings").size(), 1u);
  auto disks = ok("get_disk_status");
  for (const auto& d : disks) EXPECT_NE(d["disk_type"], "wedding_folder") << d.dump();
  EXPECT_EQ(ok("discover_weddings_from_folders")["discovered"], 0);
  // The scan covers jobs already stored as well as discovered ones: discovery reports 0 here, yet
  // 1 job is scanned.
  EXPECT_EQ(ok("bulk_scan_weddings")["scanned"], 1);
  EXPECT_EQ(count_rows("weddings"), 1);
  EXPECT_EQ(count_rows("wedding_folders"), 1);

  EXPECT_EQ(ok("purge_detached_projects").dump(), "1");
  EXPECT_EQ(count_rows("weddings"), 0);
  EXPECT_FALSE(call("get_wedding", json{{"id", outside}}).ok);
}

TEST_F(RootCommands, LongPassesAnswerTheirRecords) {
  const std::string a = mkdir("Arsiv");
  ok("add_watched_root", json{{"path", a}});
  const std::string known = mkdir("Arsiv/2024_06_12 Hilton");
  fs::path photo = fs::path(known) / "a.jpg";
  write_file(photo, "xx");
  const std::string id = job_with_folder(known);
  write_file(fs::path(mkdir("Arsiv/2024_07_01 Salon")) / "b.jpg", "x");

  auto bulk = ok("bulk_scan_weddings");
  ASSERT_TRUE(bulk.is_object()) << bulk.dump();
  // Counts both folders under the root, the known job's included, while discovered_ids below holds
  // just the one job that was new.
  EXPECT_EQ(bulk["discovered"], 2);
  EXPECT_EQ(bulk["scanned"], 2);
  EXPECT_EQ(bulk["total_files"], 2);
  EXPECT_EQ(bulk["discovered_ids"].size(), 1u);

  auto scans = ok("scan_all_folders");
  ASSERT_TRUE(scans.is_array());
  EXPECT_EQ(scans.size(), 2u);
  auto disks = ok("get_disk_status");
  std::size_t folders = 0;
  // The comparison adds 1 for a wedding folder and 0 for another kind of entry.
  for (const auto& d : disks) folders += d["disk_type"] == "wedding_folder";
  EXPECT_EQ(folders, 2u);
  EXPECT_EQ(disks.back()["disk_type"], "wedding_folder");

  auto pass = ok("discover_weddings_from_folders");
  // The bulk scan already made jobs of both folders, so this pass finds 0 new ones and updates 2.
  EXPECT_EQ(pass.dump(), R"({"discovered":0,"updated":2,"skipped":0,"folders_scanned":2,"discovered_ids":[]})");
}

}  // namespace
}  // namespace vellano::testing
