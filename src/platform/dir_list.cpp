/*
 * Reads one directory level through a single open descriptor, and looks up the identity of a path.
 * Both calls check the lock rule through fs before they touch the disk. Failures come back as an
 * empty optional, without the system's reason.
 */
#include "platform/dir_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/fs.h"

namespace vellano::platform::dir_list {

namespace {

void check_unlocked(const char* what) { fs::check_unlocked("dir_list", what); }

EntryKind kind_of(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return EntryKind::regular;
  if (S_ISDIR(st.st_mode)) return EntryKind::directory;
  return EntryKind::other;
}

}  // namespace

std::optional<std::vector<Entry>> list(const std::string& path, std::size_t limit) {
  check_unlocked("list");
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // From here the stream owns fd and closedir closes it; only when fdopendir fails must it be
  // closed by hand.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<Entry> out;
  bool failed = false;
  for (;;) {
    if (limit != 0 && out.size() >= limit) break;
    // readdir returns null both at the end and on an error, and leaves errno alone at the end, so
    // only a value cleared beforehand tells the two apart.
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) {
      failed = errno != 0;
      break;
    }
    const char* n = ent->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    Entry e;
    e.name = n;
    // d_type answers without a system call for everything but links and file systems
    // that do not fill it in.
    switch (ent->d_type) {
      case DT_REG:
        e.kind = EntryKind::regular;
        break;
      case DT_DIR:
        e.kind = EntryKind::directory;
        break;
      case DT_LNK:
      case DT_UNKNOWN: {
        struct stat st {};
        // Flag 0 follows links. The name is resolved against the open directory, so renaming that
        // directory meanwhile does no harm.
        e.kind = ::fstatat(::dirfd(d), n, &st, 0) == 0 ? kind_of(st) : EntryKind::other;
        break;
      }
      default:
        e.kind = EntryKind::other;
    }
    out.push_back(std::move(e));
  }
  ::closedir(d);
  if (failed) return std::nullopt;
  return out;
}

std::optional<Identity> identity(const std::string& path) {
  check_unlocked("identity");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

}  // namespace vellano::platform::dir_list
