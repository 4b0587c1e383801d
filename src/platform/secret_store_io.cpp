/*
 * Reads a small file whole into a string, or replaces one through the platform's file helpers, and
 * puts the caller's context on failures. A missing file comes back as none instead of an error,
 * which lets callers tell "nothing stored yet" from "cannot be read".
 */
#include "platform/secret_store_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/data_dir.h"
#include "platform/fs.h"
#include "support/error.h"
#include "support/sys_error.h"

namespace vellano::platform::secret_store::io {

namespace {

[[noreturn]] void fail_errno(const std::string& context, int err) {
  throw support::Error::wrap(context, std::runtime_error(support::errno_text(err)));
}

}  // namespace

std::optional<std::string> read_optional(const std::filesystem::path& p, const std::string& context) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail_errno(context, errno);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before it moved any data, so repeating it loses nothing.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      fail_errno(context, err);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void write_private(const std::filesystem::path& p, const std::string& data, const std::string& context) {
  support::with_context(context, [&] {
    data_dir::create_private_dir(p.parent_path());
    fs::replace_data_file(p.parent_path().string(), p.filename().string(), data, 0600);
  });
}

}  // namespace vellano::platform::secret_store::io
