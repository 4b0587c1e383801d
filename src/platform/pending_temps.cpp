/*
 * Keeps one file per pending temporary, holding its absolute path and a line end. A Note must be
 * constructed before the temporary is created and outlive it under that name; its destructor then
 * withdraws the record. Notes that survive a kill are read by sweep, which removes the temporaries
 * they name.
 */
#include "platform/pending_temps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/data_dir.h"
#include "platform/fs.h"
#include "support/crash_point.h"
#include "support/error.h"
#include "support/log.h"
#include "support/sys_error.h"
#include "support/uuid.h"

namespace vellano::platform::pending_temps {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int err) {
  throw support::Error::wrap("Geçici dosya kaydı yazılamadı", support::Error(support::errno_text(err)));
}

void fsync_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// Matches names built as "." + name + ".tmp-" + suffix, as the file replacement in fs.cpp builds
// them: ".a.tmp-01" passes, "a.tmp-01" does not.
bool is_temporary_name(const std::string& name) {
  return name.size() > 6 && name[0] == '.' && name.find(".tmp-") != std::string::npos;
}

Note::Note(const fs::path& data_dir, const std::string& temp_path) {
  const fs::path dir = data_dir / kFolder;
  data_dir::create_private_dir(dir);
  note_ = (dir / support::new_uuid_v4()).string();
  const int fd = ::open(note_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fail(errno);
  // Made absolute because the sweep runs in a later process, whose working directory may differ.
  // The line end goes last and marks the note as complete.
  const std::string text = fs::absolute(temp_path).string() + "\n";
  const char* p = text.data();
  std::size_t left = text.size();
  support::crash_point("note: write");
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(note_.c_str());
      fail(err);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  support::crash_point("note: fsync");
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(note_.c_str());
    fail(err);
  }
  ::close(fd);
  support::crash_point("note: fsync folder");
  // Flushes the note's directory entry too, so that the note can be found after a power loss.
  fsync_folder(dir);
}

Note::~Note() {
  ::unlink(note_.c_str());
  // The folder goes with its last note (another note still there keeps it).
  ::rmdir(fs::path(note_).parent_path().c_str());
}

std::size_t sweep(const fs::path& data_dir) {
  const fs::path dir = data_dir / kFolder;
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // Usually there is no folder, because the last note took it along.
  if (ec) return 0;
  for (const auto& entry : it) {
    const auto text = platform::fs::read_file(entry.path().string());
    // A note cut short by a kill has no line end: its path may be a prefix of another.
    if (text && !text->empty() && text->back() == '\n' && text->find('\n') == text->size() - 1) {
      const fs::path temp(text->substr(0, text->size() - 1));
      if (temp.is_absolute() && is_temporary_name(temp.filename().string())) {
        if (::unlink(temp.c_str()) == 0) {
          // Only files actually removed count; ENOENT means the temporary was never created or is
          // already gone, and its note is dropped below.
          ++removed;
        } else if (errno != ENOENT) {
          support::log_line("Geçici dosya silinemedi: {}: {}", temp.string(), support::errno_text(errno));
          // Keeps the note, so the next sweep tries this file again; the folder then stays as
          // well, since rmdir refuses one that is not empty.
          continue;
        }
      }
    }
    std::error_code rm;
    // Incomplete notes and those naming some other kind of file are dropped too, without touching
    // what they name.
    std::filesystem::remove(entry.path(), rm);
  }
  ::rmdir(dir.c_str());
  return removed;
}

}  // namespace vellano::platform::pending_temps
