/*
 * Wraps one inotify descriptor: the constructor opens it, add and remove change its watches,
 * read_all drains its queue into Event values, and the destructor closes it, which ends the
 * watches left.
 */
#include "platform/dir_watch.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fs.h"
#include "support/error.h"

namespace vellano::platform::dir_watch {

Notifier::Notifier() {
  fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ < 0) throw support::Error(std::strerror(errno));
}

Notifier::~Notifier() {
  if (fd_ >= 0) ::close(fd_);
}

int Notifier::add(const std::string& path, bool follow_link) {
  fs::check_unlocked("dir_watch", "add");
  std::uint32_t mask = kWatchMask;
  if (!follow_link) mask |= IN_DONT_FOLLOW;
  int wd = ::inotify_add_watch(fd_, path.c_str(), mask);
  // Watch descriptors are positive, so the sign alone marks an error.
  return wd < 0 ? -errno : wd;
}

void Notifier::remove(int wd) { ::inotify_rm_watch(fd_, wd); }

std::vector<Event> Notifier::read_all() {
  std::vector<Event> out;
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) break;  // EAGAIN: the queue is empty
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      Event e;
      e.wd = ev->wd;
      e.mask = ev->mask;
      // len also counts the NUL padding after the name, so the name stops at the first NUL, while
      // the step to the next record uses the full len.
      if (ev->len > 0) e.name = std::string(ev->name, ::strnlen(ev->name, ev->len));
      out.push_back(std::move(e));
      p += sizeof(inotify_event) + ev->len;
    }
  }
  return out;
}

}  // namespace vellano::platform::dir_watch
