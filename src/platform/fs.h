// The file-system layer of the media library: metadata, canonical paths, a directory
// walk that follows no links, whole-file reads and a crash-safe file replacement.
//
// Paths are byte strings as the kernel sees them. None of these functions may run while
// the calling thread holds the database mutex (a slow or unplugged disk would stall every
// other user of the database); test builds abort when one does, asking the probe that
// the database layer installs (set_lock_probe). The one exception is
// replace_data_file, for the program's own small files in its data folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vellano::platform::fs {

enum class Kind { regular, directory, symlink, other };

struct Meta {
  Kind kind = Kind::other;
  std::uint64_t size = 0;
  timespec mtime{};
};

// Metadata of a path, following symbolic links (stat). None when it cannot be had.
std::optional<Meta> stat_path(const std::string& path);

// Metadata of the path itself, without following a final symbolic link (lstat).
std::optional<Meta> lstat_path(const std::string& path);

enum class Presence { present, absent, unknown };

// Whether a path exists, links followed: absent only when the system says so (ENOENT,
// ENOTDIR); unknown when it cannot tell (no permission, an I/O error).
Presence probe(const std::string& path);

// Whether a path names a regular file itself (lstat, no link followed): present when it
// does; absent when the system says nothing is there (ENOENT, ENOTDIR) or when something
// else is (a directory, a link, a special file); unknown when it cannot tell.
Presence probe_regular(const std::string& path);

// True when stat succeeds.
bool exists(const std::string& path);

// True when the path, links followed, is a directory.
bool is_directory(const std::string& path);

// realpath(3): the absolute path with links, "." and ".." resolved. None on failure.
std::optional<std::string> real_path(const std::string& path);

// True when `path` is `folder` or lies below it: the two are equal, or `path` continues
// `folder` after a "/" (trailing "/" of the folder are ignored, so "/" holds every
// absolute path). A plain text prefix never counts: "/a/bc" is not inside "/a/b". An
// empty folder holds nothing. Pure text comparison: callers compare canonical forms
// (real_path) when links or "." and ".." may be involved. Touches no disk.
bool path_within(std::string_view path, std::string_view folder);

// One walk over a tree. The walk calls:
//   enter(dir_path, name)  before descending into a sub-directory; false skips it;
//   file(path, name, meta) for each regular file, with its lstat size and mtime;
//   unreadable(path)       for each entry that could not be read (a directory that cannot
//                          be opened or listed, an entry that vanished before lstat).
// Symbolic links and special files are passed over silently and never followed.
struct WalkCallbacks {
  std::function<bool(const std::string& dir_path, const std::string& name)> enter;
  std::function<void(const std::string& path, const std::string& name, const Meta& meta)> file;
  std::function<void(const std::string& path)> unreadable;
};

// Walks `root` (which must be a directory; a root that cannot be opened is reported
// through `unreadable`) to any depth, entries in the order the file system lists them.
void walk(const std::string& root, const WalkCallbacks& cb);

// The whole content of a regular file (links followed). None when it cannot be opened
// or read, with errno telling why (EINVAL for something that is not a regular file).
std::optional<std::string> read_file(const std::string& path);

// Replaces dir/name with `data`: writes a new file named ".{name}.tmp-{random}" in the
// same directory with permission bits `mode` (narrowed by the umask; the old file's mode
// is not kept), flushes it to disk, renames it over the target and flushes the directory.
// On any failure up to and including the rename the temporary file is removed, the old
// file stays as it was, and support::Error is thrown with the system's message. A failure
// to flush the directory after the rename is not reported: the new content is in place.
void replace_file(const std::string& dir, const std::string& name, const std::string& data, mode_t mode);

// The same replacement for the program's own small files in its data folder (the
// secrets file, the secret-backend record), which are written while the database mutex
// is held: it is the one function here that test builds do not check for the mutex.
// Never use it for files in the studio's media folders.
void replace_data_file(const std::string& dir, const std::string& name, const std::string& data, mode_t mode);

// The check every disk access of platform/ makes first: in test builds, when the probe
// says the calling thread holds the database mutex, logs "platform::{module}::{what}
// called while the database mutex is held" and aborts. Does nothing in other builds or
// while no probe is installed. Any thread.
void check_unlocked(std::string_view module, std::string_view what);

#ifdef VELLANO_TEST_BUILD
// The test build's check "this thread holds the database mutex", installed by the
// database layer when it is linked in. Null (the default) checks nothing. Any thread.
using LockProbe = bool (*)();
void set_lock_probe(LockProbe probe);
#endif

}  // namespace vellano::platform::fs
