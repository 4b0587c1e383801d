// Whether another process holds a lock on a file, from the kernel's lock table.
#pragma once

#include <string>

namespace vellano::platform {

// True when a process other than this one holds any lock (POSIX record, open-file or
// flock) on the file at `path`. Reads /proc/locks; opens no descriptor on the file, so
// this process's own POSIX locks on it (closed with any descriptor of the file) stay
// intact. A lock filed under another device number (btrfs subvolumes and overlay mounts
// report their own to stat()) counts when that process has the file open. A missing file
// holds no lock. Throws support::Error when the lock table cannot
// be read. Any thread.
bool locked_by_other_process(const std::string& path);

}  // namespace vellano::platform
