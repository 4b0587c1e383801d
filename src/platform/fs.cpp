/*
 * Turns POSIX file calls into optional results, Presence values or thrown errors. Disk access
 * passes check_unlocked first, except through replace_data_file, while path_within compares text
 * and needs no check. Whatever is returned as Meta is built by to_meta, for a single path as for a
 * file met during a walk, and both replacement functions share replace_unchecked. The lock probe
 * is the only state kept between calls, and exists only in test builds.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "support/crash_point.h"
#include "support/error.h"
#include "support/log.h"
#include "support/uuid.h"
#include "support/sys_error.h"

namespace vellano::platform::fs {

namespace {

#ifdef VELLANO_TEST_BUILD
// Constant initialization means a probe installed while other static objects are still being
// constructed cannot be overwritten later by this initializer.
constinit std::atomic<LockProbe> g_lock_probe{nullptr};
#endif

// Fills in the module name, so the abort message reads platform::fs::{what}.
void check_unlocked(const char* what) { fs::check_unlocked("fs", what); }

Meta to_meta(const struct stat& st) {
  Meta m;
  if (S_ISREG(st.st_mode)) {
    m.kind = Kind::regular;
  } else if (S_ISDIR(st.st_mode)) {
    m.kind = Kind::directory;
  } else if (S_ISLNK(st.st_mode)) {
    // Reached only with lstat data: stat follows the link and describes its target.
    m.kind = Kind::symlink;
  } else {
    m.kind = Kind::other;
  }
  // st_size is signed; a negative value cast directly would become an enormous unsigned size.
  m.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  m.mtime = st.st_mtim;
  return m;
}

// A directory already ending in "/" gets no second one, so a walk of "/" reports "/media" and not
// "//media".
std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string errno_text(int err) { return support::errno_text(err); }

// Closes the listing when a walk callback throws part way through it.
struct Dir {
  DIR* d = nullptr;
  ~Dir() {
    if (d) ::closedir(d);
  }
};

// Lists one directory, reporting its files as they are met, then recurses into the sub-directories
// it collected. A failure is reported and costs only the entry or listing concerned; the rest of
// the walk goes on.
void walk_dir(const std::string& path, const WalkCallbacks& cb) {
  // O_NOFOLLOW also covers a sub-directory replaced by a link after it was listed: the open fails
  // and the path is reported as unreadable.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (cb.unreadable) cb.unreadable(path);
    return;
  }
  Dir dir;
  // On success the stream owns fd and closedir closes it; on failure fd still has to be closed
  // here.
  dir.d = ::fdopendir(fd);
  if (!dir.d) {
    ::close(fd);
    if (cb.unreadable) cb.unreadable(path);
    return;
  }
  // Sub-directories are entered after the listing is closed, so a deep tree holds one
  // descriptor at a time.
  std::vector<std::string> subdirs;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    dirent* ent = ::readdir(dir.d);
    if (!ent) {
      if (errno != 0 && cb.unreadable) cb.unreadable(path);
      break;
    }
    const char* n = ent->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    std::string name(n);
    struct stat st {};
    // Looks the name up relative to the open directory, so the entry examined belongs to this
    // listing even if the path above it is renamed meanwhile.
    if (::fstatat(::dirfd(dir.d), n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (cb.unreadable) cb.unreadable(join(path, name));
      continue;
    }
    if (S_ISREG(st.st_mode)) {
      if (cb.file) cb.file(join(path, name), name, to_meta(st));
    } else if (S_ISDIR(st.st_mode)) {
      subdirs.push_back(std::move(name));
    }
  }
  ::closedir(dir.d);
  // Keeps the destructor from closing the same stream again.
  dir.d = nullptr;
  for (const auto& name : subdirs) {
    std::string sub = join(path, name);
    // Without an enter callback every sub-directory is descended into.
    if (cb.enter && !cb.enter(sub, name)) continue;
    walk_dir(sub, cb);
  }
}

}  // namespace

std::optional<Meta> stat_path(const std::string& path) {
  check_unlocked("stat_path");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return to_meta(st);
}

std::optional<Meta> lstat_path(const std::string& path) {
  check_unlocked("lstat_path");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return to_meta(st);
}

Presence probe(const std::string& path) {
  check_unlocked("probe");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return Presence::present;
  // ENOTDIR means a parent in the path is not a directory, so nothing can exist below it.
  return (errno == ENOENT || errno == ENOTDIR) ? Presence::absent : Presence::unknown;
}

Presence probe_regular(const std::string& path) {
  check_unlocked("probe_regular");
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode) ? Presence::present : Presence::absent;
  return (errno == ENOENT || errno == ENOTDIR) ? Presence::absent : Presence::unknown;
}

// A path that cannot be examined, for lack of permission for example, also gives false; probe
// tells that apart from absence.
bool exists(const std::string& path) { return stat_path(path).has_value(); }

bool is_directory(const std::string& path) {
  auto m = stat_path(path);
  return m && m->kind == Kind::directory;
}

std::optional<std::string> real_path(const std::string& path) {
  check_unlocked("real_path");
  // c_str() would end at an embedded NUL, and a different, shorter path would be resolved.
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  // With a null buffer realpath allocates the result, which must be released with free.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool path_within(std::string_view path, std::string_view folder) {
  if (folder.empty()) return false;
  if (path == folder) return true;
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  // A folder of only "/" is stripped to nothing here, so any path starting with "/" lies within
  // it.
  if (folder.empty()) return !path.empty() && path.front() == '/';
  // Folder "/a/b/" is stripped to "/a/b"; for "/a/b/c" the lengths are 6 and 4, the first 4
  // characters match and path[4] is "/". The length test comes first because it keeps that index
  // in range.
  return path.size() > folder.size() && path.substr(0, folder.size()) == folder &&
         path[folder.size()] == '/';
}

void walk(const std::string& root, const WalkCallbacks& cb) {
  check_unlocked("walk");
  walk_dir(root, cb);
}

std::optional<std::string> read_file(const std::string& path) {
  check_unlocked("read_file");
  // Without O_NONBLOCK opening a FIFO waits for a writer that may never come; fstat then
  // refuses it (and every other non-regular file) before anything is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  // close may change errno, so the cause is restored afterwards for the caller to read.
  auto give_up = [fd](int err) {
    ::close(fd);
    errno = err;
    return std::nullopt;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return give_up(errno);
  if (!S_ISREG(st.st_mode)) return give_up(EINVAL);
  std::string out;
  char buf[65536];
  for (;;) {
    // Reads until end of file instead of trusting st_size, which is 0 for /proc files such as the
    // mount table read through this function.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

void replace_unchecked(const std::string& dir, const std::string& name, const std::string& data, mode_t mode) {
  unsigned char rnd[6];
  support::random_bytes(rnd, sizeof rnd);
  std::string hex;
  for (unsigned char b : rnd) hex += fmt::format("{:02x}", b);
  // Six random bytes give twelve hex digits: "a.db" becomes something like
  // ".a.db.tmp-0f3c9a12bb7e". It must be in the target's own directory, since rename cannot cross
  // file systems.
  const std::string tmp = join(dir, "." + name + ".tmp-" + hex);
  const std::string target = join(dir, name);

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    const int err = errno;
    // Thrown without an unlink: when O_EXCL refuses an existing name, that file is not this call's
    // to remove.
    throw support::Error(errno_text(err), support::errno_kind(err));
  }
  // Takes the error by value, before close and unlink can change errno.
  auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw support::Error(errno_text(err), support::errno_kind(err));
  };
  std::size_t off = 0;
  support::crash_point("replace: write");
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    // write may accept only part: if 4096 of 10000 bytes go through, the next round sends the
    // remaining 5904 from offset 4096.
    off += static_cast<std::size_t>(n);
  }
  support::crash_point("replace: fsync");
  // Must precede the rename; otherwise a power loss could leave the target name on a file whose
  // content never reached the disk.
  if (::fsync(fd) != 0) fail(errno);
  int rc = ::close(fd);
  // Cleared before the result is checked, so fail does not close a descriptor number another
  // thread may have been given since.
  fd = -1;
  if (rc != 0) fail(errno);
  support::crash_point("replace: rename");
  if (::rename(tmp.c_str(), target.c_str()) != 0) fail(errno);
  support::crash_point("replace: fsync folder");
  // The rename is durable only once the directory itself is on disk; a failure here
  // leaves the new file in place, which is the content the caller asked for.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

void replace_file(const std::string& dir, const std::string& name, const std::string& data, mode_t mode) {
  check_unlocked("replace_file");
  replace_unchecked(dir, name, data, mode);
}

void replace_data_file(const std::string& dir, const std::string& name, const std::string& data, mode_t mode) {
  replace_unchecked(dir, name, data, mode);
}

// Disk access under the database mutex would stall every other thread behind a slow or
// unplugged volume; in test builds such a call is a bug that must not go unnoticed.
void check_unlocked(std::string_view module, std::string_view what) {
#ifdef VELLANO_TEST_BUILD
  LockProbe probe = g_lock_probe.load();
  if (probe && probe()) {
    support::log_line("platform::{}::{} called while the database mutex is held", module, what);
    std::abort();
  }
#else
  (void)module;
  (void)what;
#endif
}

#ifdef VELLANO_TEST_BUILD
void set_lock_probe(LockProbe probe) { g_lock_probe.store(probe); }
#endif

}  // namespace vellano::platform::fs
