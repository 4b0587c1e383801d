/*
 * Builds the list of disks and folders with their reachability and space. Mounted volumes come
 * first, then watched roots, then job folders lying under a watched root. A set of listed paths
 * joins the three stages, so a root or folder whose path is already present is left out and the
 * earlier entry stands. The database rows are copied out under the mutex, and the mount table,
 * existence checks and space queries run after it is released.
 */
#include "scanner/disks.h"

#include <sys/statvfs.h>

#include <limits>
#include <set>
#include <sstream>
#include <string_view>
#include <unordered_set>

#include "platform/fs.h"
#include "platform/mounts.h"
#include "scanner/paths.h"
#include "scanner/records.h"
#include "scanner/watched_roots.h"
#include "support/utf8.h"

namespace vellano::scanner {

namespace {

// The division finds an overflow before it happens, and testing a for zero first keeps the
// division valid. With a = 4096 and b = 2^52 the limit is 2^52 - 1, so the result is the maximum
// instead of wrapping to 0.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// The pieces are views into the line, so they are valid just as long as the caller's string is
// unchanged. Runs of spaces give no empty pieces.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The file system types that live on a device: the lines of /proc/filesystems without
// the "nodev" mark.
std::unordered_set<std::string> device_types(const std::string& filesystems_path) {
  // When the list cannot be read the set stays empty, which leaves the network types and the root
  // entry in the volume list.
  std::unordered_set<std::string> out;
  auto text = platform::fs::read_file(filesystems_path);
  if (!text) return out;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    // The mark is the text before the tab. "nodev\tproc" has the mark "nodev" and is passed over;
    // "\text4" has an empty mark and yields "ext4".
    std::string_view mark(line.data(), tab);
    std::string type = line.substr(tab + 1);
    while (!type.empty() && (type.back() == '\r' || type.back() == ' ' || type.back() == '\t')) type.pop_back();
    if (mark.empty() && !type.empty()) out.insert(type);
  }
  return out;
}

// /run/media is tested first because the /run entry below would otherwise hide removable disks
// mounted there.
bool is_system_tree(const std::string& p) {
  if (platform::fs::path_within(p, "/run/media")) return false;
  for (const char* tree : {"/proc", "/sys", "/dev", "/run", "/boot", "/snap"}) {
    if (platform::fs::path_within(p, tree)) return true;
  }
  return false;
}

std::string label_of(const std::string& mount_point) {
  std::string name = auto_import::folder_entry_name(mount_point);
  return name.empty() ? "Disk" : name;
}

}  // namespace

DiskStatus make_disk_status(std::optional<std::string> id, std::string path, bool accessible,
                            std::optional<std::string> label, std::optional<std::string> wedding_id,
                            std::string disk_type) {
  DiskStatus d;
  d.id = std::move(id);
  d.path = std::move(path);
  d.accessible = accessible;
  d.label = std::move(label);
  d.wedding_id = std::move(wedding_id);
  d.disk_type = std::move(disk_type);
  // A path with a NUL inside would be cut short by c_str() and the space of another path measured.
  // Such a path, a failed call or a file system reporting zero blocks leaves the byte fields
  // unset.
  if (accessible && d.path.find('\0') == std::string::npos) {
    struct statvfs st {};
    if (::statvfs(d.path.c_str(), &st) == 0 && st.f_blocks != 0) {
      d.total_bytes = saturating_mul(st.f_blocks, st.f_frsize);
      // f_bavail counts the blocks open to unprivileged users, so total minus available can be
      // more than the space in use. Both counts are in units of f_frsize.
      d.available_bytes = saturating_mul(st.f_bavail, st.f_frsize);
    }
  }
  return d;
}

std::vector<DiskStatus> list_system_volumes(const std::string& mountinfo_path,
                                            const std::string& filesystems_path) {
  std::vector<DiskStatus> out;
  const auto types = device_types(filesystems_path);
  const std::set<std::string> network{"nfs", "nfs4", "cifs", "smb3"};
  if (auto text = platform::fs::read_file(mountinfo_path)) {
    std::set<std::string> devices;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      // id parent major:minor root mount-point options [optional...] - type source super
      auto f = split_spaces(line);
      // The number of optional fields varies, so the "-" is searched for from index 6, and 0 means
      // not found. In "41 25 8:17 / /mnt/a rw shared:5 - ext4 /dev/sdb1 rw" it is at 7 and the
      // type at 8.
      std::size_t dash = 0;
      for (std::size_t i = 6; i < f.size(); ++i) {
        if (f[i] == "-") {
          dash = i;
          break;
        }
      }
      if (f.size() < 7 || dash == 0 || dash + 1 >= f.size()) continue;
      const std::string type(f[dash + 1]);
      if (!types.count(type) && !network.count(type)) continue;
      // A mount whose root is not "/" shows just a subtree, as a bind mount of a folder does. It
      // is dropped before its device number is recorded, so it cannot displace the mount of the
      // whole file system.
      if (platform::mounts::unescape_field(f[3]) != "/") continue;
      // The first mount of a device claims its number, even when the next test drops it: a device
      // mounted at "/" and later at /mnt/a gives no entry for /mnt/a.
      if (!devices.insert(std::string(f[2])).second) continue;
      const std::string point = support::valid_utf8(platform::mounts::unescape_field(f[4]));
      if (point == "/" || is_system_tree(point)) continue;
      if (!platform::fs::is_directory(point)) continue;
      out.push_back(make_disk_status(std::nullopt, point, true, label_of(point), std::nullopt, "volume"));
    }
  }
  // The root is added here, outside the read of the mount table, so it is listed even when that
  // table cannot be read.
  out.push_back(make_disk_status(std::nullopt, "/", true, std::string(kSystemDiskLabel), std::nullopt, "volume"));
  return out;
}

std::vector<DiskStatus> get_disk_status(db::DbMutex& db, const std::string& mountinfo_path,
                                        const std::string& filesystems_path) {
  struct FolderRow {
    std::string id, path, wedding_id;
    bool stored_accessible;
    std::optional<std::string> label;
  };
  std::vector<WatchedRoot> roots;
  std::vector<FolderRow> folders;
  {
    auto guard = db.lock();
    roots = list_watched_roots(guard.conn());
    // The job id is column 4 here but the third field of FolderRow, hence the order of the reads
    // below. A null accessible value counts as not accessible.
    auto st = guard->prepare(
        "SELECT wf.id, wf.path, wf.accessible, wf.label, wf.wedding_id FROM wedding_folders wf ORDER BY wf.path");
    while (st.step()) {
      folders.push_back(FolderRow{st.text(0), st.text(1), st.text(4), st.opt_int64(2).value_or(0) == 1,
                                  st.opt_text(3)});
    }
  }

  std::vector<DiskStatus> out = list_system_volumes(mountinfo_path, filesystems_path);
  std::unordered_set<std::string> listed;
  for (const auto& v : out) listed.insert(v.path);
  for (const auto& r : roots) {
    // A root that is itself a mount point is already listed as a volume and gets no second entry.
    if (!listed.insert(r.path).second) continue;
    out.push_back(make_disk_status(r.id, r.path, platform::fs::exists(r.path), std::string(kWatchedRootLabel),
                                   std::nullopt, "watched_root"));
  }
  CanonicalCache cache;
  for (const auto& f : folders) {
    bool under = false;
    for (const auto& r : roots) {
      if (folder_path_under_root(f.path, r.path, cache)) {
        under = true;
        break;
      }
    }
    // Inserting the path also means that when two rows share one, the first row read is shown.
    if (!under || listed.count(f.path)) continue;
    listed.insert(f.path);
    // Both the stored flag and the disk must agree; a folder stored as inaccessible is not probed
    // and gets no space figures.
    out.push_back(make_disk_status(f.id, f.path, f.stored_accessible && platform::fs::exists(f.path), f.label,
                                   f.wedding_id, "wedding_folder"));
  }
  return out;
}

}  // namespace vellano::scanner
