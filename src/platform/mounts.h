// The system's mount table, for telling a mounted disk from the empty folder it leaves
// behind when it is unplugged.
//
// A disk's mount point is an ordinary folder of its parent file system; with the disk gone
// the folder is still there, empty, and a walk of it reads "no files" rather than failing.
// What tells the two apart is whether the table still lists the mount point.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellano::platform::mounts {

// A field of /proc/self/mountinfo with its octal escapes ("\040" for a space) undone.
std::string unescape_field(std::string_view field);

// The mount points of the mount table (/proc/self/mountinfo, field 5), in its order. None
// when the table cannot be read: callers then cannot tell, and treat every recorded mount
// point as present. The table is read again only after the kernel reported a mount or an
// unmount since the last call (or when that cannot be watched). Reads the disk: never
// under the database mutex.
std::optional<std::vector<std::string>> mount_points();

// The mount point among `points` that holds `canonical_path`: the longest one the path
// lies within (platform::fs::path_within). None when none does. Pure.
std::optional<std::string> mount_point_of(std::string_view canonical_path, const std::vector<std::string>& points);

#ifdef VELLANO_TEST_BUILD
namespace testing {
// Replaces the mount table's reader (a test unplugs a disk by leaving its mount point out,
// or by answering another table on the next call). An empty function restores the real one.
void set_reader(std::function<std::optional<std::vector<std::string>>()> reader);
}  // namespace testing
#endif

}  // namespace vellano::platform::mounts
