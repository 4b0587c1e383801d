/*
 * Puts a new copy of the program in place and starts it. The pieces fit together in this order:
 * hold an InstallSlot, clear leftovers, make a staging folder beside the destination, fill it with
 * copy_tree, then hand it to swap_into_place. Staging in the same parent lets the swap be a rename
 * instead of a copy, and flushing the tree before the rename keeps a crash from leaving a
 * half-written program under the final name. The desktop entry and the waiter take the program's
 * path and come after the swap. Failures are thrown as support::Error, except in clean-up, which
 * is logged or ignored.
 */
#include "installer/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/fs.h"
#include "support/error.h"
#include "support/log.h"
#include "support/unique_fd.h"

extern char** environ;

namespace vellano::installer {

namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_install_busy{false};
#ifdef VELLANO_TEST_BUILD
std::atomic<bool> g_refuse_exchange{false};
#endif

[[noreturn]] void throw_errno(int err) { throw support::Error(std::strerror(err)); }

[[noreturn]] void throw_errno_at(int err, const fs::path& p) {
  throw support::Error(fmt::format("{}: {}", p.string(), std::strerror(err)));
}

// The target must not exist yet: O_EXCL makes an existing file an error instead of overwriting it.
// It stays private (0600) until its content is complete.
void copy_file(const fs::path& from, const fs::path& to, mode_t mode) {
  support::UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) throw_errno_at(errno, from);
  support::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) throw_errno_at(errno, to);
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno_at(errno, from);
    }
    if (n == 0) break;
    size_t off = 0;
    // write may take fewer bytes than asked, so the rest is offered again from off.
    while (off < static_cast<size_t>(n)) {
      ssize_t w = ::write(out.get(), buf.data() + off, static_cast<size_t>(n) - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw_errno_at(errno, to);
      }
      off += static_cast<size_t>(w);
    }
  }
  // fchmod is not subject to the umask, unlike the mode given to open; the mask 0777 drops the
  // set-id and sticky bits, so 04755 becomes 0755.
  if (::fchmod(out.get(), mode & 0777) != 0) throw_errno_at(errno, to);
  if (::fsync(out.get()) != 0) throw_errno_at(errno, to);
}

// Copies one level and calls itself for each subfolder. It stops at the first error and leaves
// what was copied so far; the next remove_leftovers clears that when the target is a staging
// folder.
void copy_dir_content(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) throw support::Error(fmt::format("{}: {}", from.string(), ec.message()));
  // A failed increment turns the iterator into the end iterator, which ends the loop like a
  // finished listing; the check of ec after the loop tells the two apart.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path src = it->path();
    const fs::path dst = to / src.filename();
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) throw_errno_at(errno, src);
    if (S_ISDIR(st.st_mode)) {
      // The folder is made writable for its owner and gets its real mode only after it is filled;
      // a source folder of mode 0555 could otherwise not receive its files.
      if (::mkdir(dst.c_str(), 0700) != 0) throw_errno_at(errno, dst);
      copy_dir_content(src, dst);
      if (::chmod(dst.c_str(), st.st_mode & 0777) != 0) throw_errno_at(errno, dst);
      fsync_dir(dst);
    } else if (S_ISREG(st.st_mode)) {
      copy_file(src, dst, st.st_mode);
    } else if (S_ISLNK(st.st_mode)) {
      std::vector<char> target(static_cast<size_t>(st.st_size) + 1);
      ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
      if (n < 0) throw_errno_at(errno, src);
      // readlink adds no NUL, so the buffer is cut to the bytes read and terminated by hand. The
      // target text is copied unchanged, so a relative link resolves from its new place.
      target.resize(static_cast<size_t>(n));
      target.push_back('\0');
      if (::symlink(target.data(), dst.c_str()) != 0) throw_errno_at(errno, dst);
    } else {
      throw support::Error(fmt::format("{}: desteklenmeyen dosya türü", src.string()));
    }
  }
  if (ec) throw support::Error(fmt::format("{}: {}", from.string(), ec.message()));
}

void remove_tree_logged(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) support::log_line("Eski kopya silinemedi: {}: {}", p.string(), ec.message());
}

bool exchange_refused(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP; }

}  // namespace

// Test and set are one atomic step, so of two threads arriving together exactly one gets the slot.
// When the constructor throws, the destructor does not run, so a refused caller cannot free the
// slot of the one that holds it.
InstallSlot::InstallSlot() {
  bool expected = false;
  if (!g_install_busy.compare_exchange_strong(expected, true)) throw support::Error(kInstallBusyText);
}

InstallSlot::~InstallSlot() { g_install_busy = false; }

// The pattern also matches a staging folder still in use, so this must run before make_staging_dir
// and while no other install is under way. For "Vellano" it removes ".Vellano-a1B2c3" but not
// "Vellano" itself.
void remove_leftovers(const fs::path& destination) {
  const std::string prefix = fmt::format(".{}-", destination.filename().string());
  std::error_code ec;
  for (fs::directory_iterator it(destination.parent_path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) == 0) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
}

fs::path make_staging_dir(const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) throw support::Error(fmt::format("{}: {}", destination.parent_path().string(), ec.message()));
  std::string tmpl = (destination.parent_path() / fmt::format(".{}-XXXXXX", destination.filename().string())).string();
  // mkdtemp writes the chosen name into tmpl and creates the folder with mode 0700; copy_tree sets
  // the final mode.
  if (!::mkdtemp(tmpl.data())) throw_errno_at(errno, destination.parent_path());
  return tmpl;
}

void copy_tree(const fs::path& from, const fs::path& to) {
  struct stat st {};
  // stat follows links, so `from` may itself be a link to a folder; inside the tree links are
  // copied as links.
  if (::stat(from.c_str(), &st) != 0) throw_errno_at(errno, from);
  if (!S_ISDIR(st.st_mode)) throw_errno_at(ENOTDIR, from);
  copy_dir_content(from, to);
  if (::chmod(to.c_str(), st.st_mode & 0777) != 0) throw_errno_at(errno, to);
  fsync_dir(to);
}

void fsync_dir(const fs::path& dir) {
  support::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno_at(errno, dir);
  if (::fsync(fd.get()) != 0) throw_errno_at(errno, dir);
}

void swap_into_place(const fs::path& staged, const fs::path& destination) {
  const fs::path parent = destination.parent_path();
  bool refused = false;
#ifdef VELLANO_TEST_BUILD
  refused = g_refuse_exchange.load();
#endif
  if (!refused) {
    // The exchange is atomic, so the destination names a complete copy at every moment. Afterwards
    // the staged path names the old copy, which is why that path is removed.
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) == 0) {
      fsync_dir(parent);
      remove_tree_logged(staged);  // now the old copy
      return;
    }
    const int err = errno;
    // ENOENT is taken as no destination yet, a first install, and a plain rename is enough. If it
    // is the staged folder that is missing, this rename fails too and throws.
    if (err == ENOENT) {
      if (::rename(staged.c_str(), destination.c_str()) != 0) throw_errno_at(errno, destination);
      fsync_dir(parent);
      return;
    }
    if (!exchange_refused(err)) throw_errno_at(err, destination);
  } else if (::access(destination.c_str(), F_OK) != 0 && errno == ENOENT) {
    if (::rename(staged.c_str(), destination.c_str()) != 0) throw_errno_at(errno, destination);
    fsync_dir(parent);
    return;
  }

  // No exchange on this file system: the old copy steps aside for the new one.
  const fs::path aside = make_staging_dir(destination);
  // aside is a fresh empty folder, and rename may replace an empty folder with another folder.
  // Between this rename and the next the destination does not exist.
  if (::rename(destination.c_str(), aside.c_str()) != 0) {
    const int err = errno;
    ::rmdir(aside.c_str());
    throw_errno_at(err, destination);
  }
  if (::rename(staged.c_str(), destination.c_str()) != 0) {
    // errno is saved because the rename back may overwrite it; the caller gets the reason of the
    // first failure.
    const int err = errno;
    if (::rename(aside.c_str(), destination.c_str()) != 0) {
      support::log_line("Eski kopya geri konamadı: {}: {}", aside.string(), std::strerror(errno));
    }
    throw_errno_at(err, destination);
  }
  fsync_dir(parent);
  remove_tree_logged(aside);
}

// Two layers of escaping, applied in this order. For /opt/a$b the quoting gives "/opt/a\$b", and
// the string escapes then double the backslash: "/opt/a\\$b". A backslash in the path therefore
// ends up as four.
std::string desktop_exec(const fs::path& program) {
  std::string quoted = "\"";
  for (char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A single % would begin a field code such as %f.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The string escapes apply on top of the quoting.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

void write_desktop_entry(const fs::path& data_home, const fs::path& program) {
  const fs::path dir = data_home / "applications";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw support::Error(fmt::format("{}: {}", dir.string(), ec.message()));
  const std::string text = fmt::format(
      "[Desktop Entry]\nType=Application\nName=Vellano\nExec={}\nTerminal=false\n", desktop_exec(program));
  platform::fs::replace_file(dir.string(), "vellano.desktop", text, 0644);
}

pid_t start_waiter(const fs::path& lock_file, const fs::path& program) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored signals and the signal mask are inherited across exec, so both are reset; otherwise
  // the new program would start with whatever this one had set.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::string sh = "/bin/sh";
  std::string dash_c = "-c";
  std::string script = "flock -w 30 \"$1\" true && exec \"$2\"";
  // The first argument after the script becomes $0, so this filler is what makes the lock file $1
  // and the program $2.
  std::string name = "sh";
  std::string lock = lock_file.string();
  std::string prog = program.string();
  // posix_spawn wants char* entries, so the strings are named locals that outlive the call.
  char* argv[] = {sh.data(), dash_c.data(), script.data(), name.data(), lock.data(), prog.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno. A program that is missing shows
  // up only inside the shell, not here.
  if (rc != 0) throw_errno(rc);
  return pid;
}

#ifdef VELLANO_TEST_BUILD
namespace testing {
void refuse_exchange(bool refuse) { g_refuse_exchange = refuse; }
}  // namespace testing
#endif

}  // namespace vellano::installer
