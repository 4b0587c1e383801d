// Change notification for directories (Linux inotify): one watch per directory, events
// read in batches from a non-blocking descriptor.
//
// Watches report what changes a folder's content — entries made, removed, renamed,
// written — and never reads: the rescan's own walk, the photo scheme serving a file and
// a customer's download must not look like changes. Not thread-safe: one thread owns a
// Notifier. Adding a watch touches the disk: no database mutex (test builds abort).
#pragma once

#include <sys/inotify.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vellano::platform::dir_watch {

// What every watch asks for.
inline constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                            IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

struct Event {
  int wd = -1;  // -1 for a queue overflow
  std::uint32_t mask = 0;
  std::string name;  // the entry inside the watched directory; empty for the directory itself
};

class Notifier {
 public:
  // Opens an inotify instance (close-on-exec, non-blocking). Throws support::Error with
  // the system's message when the kernel refuses one.
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // The descriptor to poll for POLLIN.
  int fd() const { return fd_; }

  // Watches the directory at `path` with kWatchMask; a final symbolic link is followed
  // only when `follow_link`. The same inode reached twice answers the same descriptor.
  // Returns the watch descriptor, or -errno (ENOSPC when the per-user limit is reached,
  // ENOENT, ENOTDIR, EACCES ...).
  int add(const std::string& path, bool follow_link);

  // Ends a watch; the kernel answers with IN_IGNORED. Unknown descriptors are ignored.
  void remove(int wd);

  // Every event queued now, in order; empty when none is (never waits).
  std::vector<Event> read_all();

 private:
  int fd_ = -1;
};

}  // namespace vellano::platform::dir_watch
