// The disk view: the machine's volumes, the watched roots and the job folders under a
// root, each with whether it can be reached and the size of the file system holding it.
//
// Volumes come from the mount table (/proc/self/mountinfo) and the kernel's list of file
// system types (/proc/filesystems). The statistics calls and path checks touch the disk,
// so get_disk_status reads the rows under the database mutex, releases it and only then
// looks at the disk: the caller must not hold the mutex.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "scanner/records.h"

namespace vellano::scanner {

// The label of the row for "/".
inline constexpr const char* kSystemDiskLabel = "Sistem diski";
// The label of a watched-root row.
inline constexpr const char* kWatchedRootLabel = "İzlenen klasör";

// A row with the sizes filled from statvfs: only when accessible, the call succeeds and
// the block count is not zero (products saturate at the largest 64-bit value); else both
// absent. Touches the disk: no database mutex.
DiskStatus make_disk_status(std::optional<std::string> id, std::string path, bool accessible,
                            std::optional<std::string> label, std::optional<std::string> wedding_id,
                            std::string disk_type);

// The mounted volumes worth showing, in mount-table order: file systems on a device
// (types not marked "nodev") and network shares (nfs, nfs4, cifs, smb3), each device
// once, leaving out bind mounts of a sub-folder, "/" itself, the system trees (/proc,
// /sys, /dev, /run except /run/media, /boot, /snap) and mount points that are no
// directory; each labelled with its last path component ("Disk" when none). Then always
// the row "/" labelled kSystemDiskLabel. Unreadable tables give no volume rows. Never
// fails. Touches the disk: no database mutex.
std::vector<DiskStatus> list_system_volumes(const std::string& mountinfo_path = "/proc/self/mountinfo",
                                            const std::string& filesystems_path = "/proc/filesystems");

// The whole view: volumes, then roots (newest first) whose path text is not listed yet,
// then job folders in byte order of their paths that lie under a root and are not
// listed yet. A folder is accessible when its stored flag is 1 and its path can be
// reached now. Database errors pass up. Runs no watched-scope clean-up.
std::vector<DiskStatus> get_disk_status(db::DbMutex& db,
                                        const std::string& mountinfo_path = "/proc/self/mountinfo",
                                        const std::string& filesystems_path = "/proc/filesystems");

}  // namespace vellano::scanner
