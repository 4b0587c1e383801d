// One running copy of the program per data folder: an exclusive advisory lock (flock)
// on a lock file inside the data folder, held for the life of the process.
#pragma once

#include <filesystem>

namespace vellano::platform {

// What a second copy is told.
inline constexpr const char* kAlreadyRunningText =
    "Vellano zaten çalışıyor: bu veri klasörünü kullanan başka bir Vellano penceresi açık. "
    "Önce onu kapatın.";

class InstanceLock {
 public:
  // Opens (creating with mode 0600) `lock_file` close-on-exec, so no child program
  // inherits the lock, and takes the lock without waiting. Throws support::Error with
  // kAlreadyRunningText when another process holds it, or with the system's reason when
  // the file cannot be opened or locked.
  explicit InstanceLock(const std::filesystem::path& lock_file);
  ~InstanceLock();
  InstanceLock(InstanceLock&& o) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  int fd_ = -1;
};

// The lock file of a data folder.
std::filesystem::path instance_lock_path(const std::filesystem::path& data_dir);

}  // namespace vellano::platform
