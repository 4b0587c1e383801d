// Listing one directory, and the identity (device, inode) of a path: what discovery needs
// to look at a folder without walking it.
//
// Paths are byte strings as the kernel sees them. Like platform/fs.h, nothing here may
// run while the calling thread holds the database mutex (test builds abort when it does).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vellano::platform::dir_list {

enum class EntryKind { regular, directory, other };

struct Entry {
  std::string name;
  // What the entry is with symbolic links followed: a link to a directory is a
  // directory; a dangling link, a special file or an entry that could not be examined
  // is `other`.
  EntryKind kind = EntryKind::other;
};

// The entries of a directory in the order the file system lists them, without "." and
// "..", at most `limit` of them (0: all). None when the directory cannot be opened or
// listed (a listing that fails midway answers none too).
std::optional<std::vector<Entry>> list(const std::string& path, std::size_t limit = 0);

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const Identity&) const = default;
};

// The device and inode of the path, links followed. None when it cannot be examined.
std::optional<Identity> identity(const std::string& path);

}  // namespace vellano::platform::dir_list
