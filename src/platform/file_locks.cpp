#include "platform/file_locks.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/error.h"

namespace vellano::platform {

namespace {

// True when process `pid` has a descriptor open on the file `st` describes. The lock
// table names a file by its file system's own device number, which is not always the one
// stat() gives (btrfs subvolumes, overlay mounts); a descriptor seen through /proc is
// compared as stat() sees it.
bool process_has_open(long pid, const struct stat& st) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat fst {};
    if (::stat((dir + "/" + e->d_name).c_str(), &fst) == 0 && fst.st_dev == st.st_dev && fst.st_ino == st.st_ino) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

bool locked_by_other_process(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::ifstream in("/proc/locks");
  if (!in) throw support::Error("Dosya kilitleri okunamadı (/proc/locks)");
  const long self = static_cast<long>(::getpid());
  std::string line;
  while (std::getline(in, line)) {
    // "1: POSIX  ADVISORY  READ 1234 08:01:5678 128 128"; a waiter reads "1: -> POSIX ...".
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) {
      if (x != "->") w.push_back(x);
    }
    if (w.size() < 6) continue;
    const std::string& id = w[5];
    const auto c1 = id.find(':');
    const auto c2 = id.find(':', c1 == std::string::npos ? 0 : c1 + 1);
    if (c1 == std::string::npos || c2 == std::string::npos) continue;
    const unsigned long maj = std::strtoul(id.substr(0, c1).c_str(), nullptr, 16);
    const unsigned long min = std::strtoul(id.substr(c1 + 1, c2 - c1 - 1).c_str(), nullptr, 16);
    const unsigned long long ino = std::strtoull(id.substr(c2 + 1).c_str(), nullptr, 10);
    if (ino != static_cast<unsigned long long>(st.st_ino)) continue;
    const long pid = std::strtol(w[4].c_str(), nullptr, 10);
    if (pid == self) continue;
    if (maj == major(st.st_dev) && min == minor(st.st_dev)) return true;
    if (pid > 0 && process_has_open(pid, st)) return true;
  }
  return false;
}

}  // namespace vellano::platform
