/*
 * Writes a report file under a temporary name and puts it in place with a single rename. The
 * expected order is construct, open(), write, commit(); the destructor cleans up whatever was not
 * committed. Two process-wide counters record the commits and those made while the thread held the
 * database.
 */
#include "reports/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "db/database.h"
#include "branding/paths.h"
#include "support/crash_point.h"
#include "support/error.h"
#include "support/sys_error.h"
#include "support/uuid.h"

namespace vellano::reports {
namespace {

std::atomic<std::size_t> g_commits{0};
std::atomic<std::size_t> g_under_mutex{0};

std::string errno_text(int err) { return support::errno_text(err); }

}  // namespace

OutputFile::OutputFile(std::string dest) : dest_(std::move(dest)) {
  std::filesystem::path p(dest_);
  std::filesystem::path dir = p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
  dir_ = dir.string();
  // The temporary must share the destination's folder because rename() cannot cross file systems.
  // The random part keeps two exports to the same destination apart.
  temp_ = (dir / fmt::format(".{}.tmp-{}", p.filename().string(), support::new_uuid_v4())).string();
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  // Runs before the note_ member is destroyed, so the temporary is removed while its note object
  // still exists. If the file was never created, unlink fails and the result is ignored.
  if (!committed_) ::unlink(temp_.c_str());
}

int OutputFile::open() {
  // The note comes before the file: a kill between the two steps leaves a note without a file, not
  // a file nobody knows of.
  note_ = std::make_unique<platform::pending_temps::Note>(branding::resolve_app_data_dir(), temp_);
  fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd_ < 0) throw support::Error(errno_text(errno));
  return fd_;
}

void OutputFile::commit() {
  if (db::current_thread_holds_db()) ++g_under_mutex;
  int fd = fd_;
  if (fd < 0) fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw support::Error(errno_text(errno));
  support::crash_point("report: fsync");
  int rc = ::fsync(fd);
  // Saved at once, because the close() below may overwrite errno.
  int err = errno;
  if (fd != fd_) ::close(fd);
  if (rc != 0) throw support::Error(errno_text(err));
  support::crash_point("report: rename");
  if (::rename(temp_.c_str(), dest_.c_str()) != 0) throw support::Error(errno_text(errno));
  // Set directly after the rename, when the temporary name no longer exists and the destructor has
  // nothing to remove.
  committed_ = true;
  support::crash_point("report: fsync folder");
  // Flushing the folder makes the rename itself last through a power loss. Failure here is not
  // reported, since the new file is already in place.
  int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  ++g_commits;
}

#ifdef VELLANO_TEST_BUILD
namespace testing {
std::size_t writes_committed() { return g_commits.load(); }
std::size_t writes_under_db_mutex() { return g_under_mutex.load(); }
}  // namespace testing
#endif

}  // namespace vellano::reports
