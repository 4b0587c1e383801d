/*
 * Picks the base folder for user data from the environment or the home folder, and creates private
 * folders by growing the path one part at a time, with a failure reported against the full target
 * path.
 */
#include "platform/data_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/user_dirs.h"
#include "support/error.h"
#include "support/sys_error.h"

namespace vellano::platform::data_dir {

namespace {

[[noreturn]] void fail(const std::filesystem::path& dir, int err) {
  throw support::Error::wrap(fmt::format("Klasör oluşturulamadı: {}", dir.string()),
                             std::runtime_error(support::errno_text(err)));
}

// mkdir that accepts an existing folder (also one reached through a symbolic link).
void make_one(const std::filesystem::path& top, const std::filesystem::path& p) {
  if (::mkdir(p.c_str(), 0700) == 0) return;
  int err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  // Something other than a reachable folder holds the name, so the reason given is "not a
  // directory" instead of "file exists".
  fail(top, err == EEXIST ? ENOTDIR : err);
}

}  // namespace

std::filesystem::path user_data_base() {
  // A relative XDG_DATA_HOME is invalid by the XDG rules and is ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    return std::filesystem::path(xdg);
  }
  if (const auto home = platform::home_dir()) return *home / ".local" / "share";
  return std::filesystem::path(".");
}

void create_private_dir(const std::filesystem::path& dir) {
  if (dir.empty()) fail(dir, ENOENT);
  std::filesystem::path p;
  for (const auto& part : dir.lexically_normal()) {
    p /= part;
    if (part == "/" || part == "." || part == "..") continue;
    if (part.empty()) continue;
    make_one(dir, p);
  }
  // The umask may have taken bits from mkdir's mode, and a folder that was already there kept its
  // own. Existing parents are left as they are.
  if (::chmod(dir.c_str(), 0700) != 0) fail(dir, errno);
}

}  // namespace vellano::platform::data_dir
