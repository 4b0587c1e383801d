/*
 * Ties the lock to one descriptor: the constructor takes it, a move hands it on, and closing it
 * releases it.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/error.h"

namespace vellano::platform {

InstanceLock::InstanceLock(const std::filesystem::path& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw support::Error("Kilit dosyası açılamadı: " + lock_file.string() + ": " +
                         std::strerror(errno));
  }
  int rc;
  do {
    // LOCK_NB reports a held lock at once as EWOULDBLOCK; only an interrupting signal causes
    // another try.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) throw support::Error(kAlreadyRunningText);
    throw support::Error("Kilit alınamadı: " + lock_file.string() + ": " + std::strerror(err));
  }
  fd_ = fd;
}

// The source gives up the descriptor, so its destructor cannot release the lock.
InstanceLock::InstanceLock(InstanceLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path instance_lock_path(const std::filesystem::path& data_dir) {
  return data_dir / "vellano.lock";
}

}  // namespace vellano::platform
