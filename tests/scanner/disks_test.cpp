// ctest-labels: discovery
#include "scanner/disks.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "scanner/library_fixture.h"

namespace vellano::testing {
namespace {

namespace fs = std::filesystem;

// Replaces the machine's own mount table and filesystem list with written ones, so the expected
// volumes do not depend on where the tests run. The mount points under the tree exist as real
// entries on disk.
class DiskView : public LibraryFixture {
 public:
  void SetUp() override {
    // The base runs first: the tree and dir paths used below come from it.
    LibraryFixture::SetUp();
    mkdir("Yedek Disk");
    mkdir("bind");
    mkdir("again");
    mkdir("tmp");
    mkdir("ovl");
    mkdir("nas");
    write_file(tree / "file.txt", "x");
    const std::string t = tree.string();
    mountinfo = (dir / "mountinfo").string();
    filesystems = (dir / "filesystems").string();
    // Three mounts are expected to survive: the spare disk, nas and the root. \040 is how
    // mountinfo writes a space, so the path has to be decoded to match the folder "Yedek Disk".
    // The bind and again lines repeat device 8:1, file.txt is not a directory, and the last line
    // lacks the fields of a mount entry.
    write_file(mountinfo,
               fmt::format("22 1 0:21 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                           "30 22 8:1 / {0}/Yedek\\040Disk rw,relatime shared:2 - ext4 /dev/sdb1 rw\n"
                           "31 22 8:1 /alt {0}/bind rw,relatime - ext4 /dev/sdb1 rw\n"
                           "32 22 8:1 / {0}/again rw,relatime - ext4 /dev/sdb1 rw\n"
                           "33 22 0:5 / /proc rw,nosuid - proc proc rw\n"
                           "34 22 0:40 / {0}/tmp rw - tmpfs tmpfs rw\n"
                           "35 22 0:41 / {0}/ovl rw - overlay overlay rw,lowerdir=/a\n"
                           "36 22 8:2 / {0}/file.txt rw - ext4 /dev/sdb2 rw\n"
                           "37 22 0:50 / {0}/nas rw - nfs4 server:/arsiv rw\n"
                           "38 22 8:4 / /boot rw - ext4 /dev/sda2 rw\n"
                           "39 22 8:5 / /sys/fs/x rw - ext4 /dev/sda3 rw\n"
                           "bozuk satır\n",
                           t));
    // nfs4 is marked nodev just like tmpfs and overlay, yet nas is expected in the list, so nodev
    // alone cannot be the reason to drop a mount.
    write_file(filesystems, "nodev\tsysfs\nnodev\ttmpfs\nnodev\tproc\nnodev\toverlay\nnodev\tnfs4\n\text4\n\tvfat\n");
  }
  std::string mountinfo, filesystems;
};

TEST_F(DiskView, VolumesFromTheMountTable) {
  auto v = scanner::list_system_volumes(mountinfo, filesystems);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].path, (tree / "Yedek Disk").string());
  EXPECT_EQ(v[0].label, "Yedek Disk");
  EXPECT_EQ(v[1].path, (tree / "nas").string());
  EXPECT_EQ(v[1].label, "nas");
  // The root is the first line of the table but comes last in the result, under a fixed label
  // instead of one taken from its path.
  EXPECT_EQ(v[2].path, "/");
  EXPECT_EQ(v[2].label, "Sistem diski");
  for (const auto& d : v) {
    EXPECT_EQ(d.disk_type, "volume");
    EXPECT_TRUE(d.accessible);
    EXPECT_FALSE(d.id);
    EXPECT_TRUE(d.total_bytes) << d.path;
    EXPECT_TRUE(d.available_bytes) << d.path;
  }
  // No table at all: the system disk alone.
  auto bare = scanner::list_system_volumes((dir / "yok").string(), (dir / "yok2").string());
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].path, "/");
}

TEST_F(DiskView, RootsAndFoldersBesideTheVolumes) {
  const std::string disk = mkdir("Yedek Disk");
  const std::string r = mkdir("R");
  // This path is also a mounted volume; the expected rows hold it once, as the volume.
  add_root(disk);
  // A root whose disk was unplugged after it was added.
  add_root(mkdir("takili-degil"));
  fs::remove(tree / "takili-degil");
  add_root(r);
  const std::string job = make_job({});
  const std::string lower = add_folder(job, mkdir("R/a"));
  const std::string upper = add_folder(job, mkdir("R/B"));
  // The directory exists, so the inaccessible state checked in row 7 comes from the false given
  // here.
  const std::string flagged = add_folder(job, mkdir("R/c"), false);
  add_folder(job, r);  // the root itself: listed once
  add_folder(job, mkdir("Disari"));

  auto rows = scanner::get_disk_status(*db, mountinfo, filesystems);
  std::vector<std::string> order;
  for (const auto& d : rows) order.push_back(d.disk_type + " " + d.path);
  const std::vector<std::string> expected = {
      "volume " + disk,
      "volume " + (tree / "nas").string(),
      "volume /",
      "watched_root " + r,
      "watched_root " + (tree / "takili-degil").string(),
      "wedding_folder " + r + "/B",
      "wedding_folder " + r + "/a",
      "wedding_folder " + r + "/c",
  };
  // Within a group the paths are in byte order: B precedes a although it was added later. A
  // mismatch stops the test here because the checks below index into rows by position.
  ASSERT_EQ(order, expected);
  const auto& unplugged = rows[4];
  EXPECT_FALSE(unplugged.accessible);
  EXPECT_EQ(unplugged.label, "İzlenen klasör");
  EXPECT_EQ(to_json(unplugged)["total_bytes"], nullptr);
  EXPECT_EQ(to_json(unplugged)["available_bytes"], nullptr);
  EXPECT_TRUE(rows[3].accessible);
  EXPECT_TRUE(rows[3].total_bytes);
  EXPECT_EQ(rows[5].id, upper);
  EXPECT_EQ(rows[5].wedding_id, job);
  EXPECT_EQ(rows[5].label, "Ek");
  EXPECT_TRUE(rows[5].accessible);
  EXPECT_EQ(rows[6].id, lower);
  EXPECT_EQ(rows[7].id, flagged);
  EXPECT_FALSE(rows[7].accessible);
  EXPECT_FALSE(rows[7].total_bytes);
  // Nothing was cleaned up: the folder outside every root is still on record.
  EXPECT_EQ(count("SELECT COUNT(*) FROM wedding_folders"), 5);
}

}  // namespace
}  // namespace vellano::testing
