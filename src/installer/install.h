// Putting a bundle in place: staging beside the destination, the swap, the desktop entry
// and the waiter that starts the new copy once this process has let go of its
// single-instance lock.
//
// None of these functions may run under the database mutex (they copy trees, flush disks
// and start processes). Errors are support::Error with the system's reason.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vellano::installer {

// What a second install or update is told while one runs.
inline constexpr const char* kInstallBusyText = "Başka bir kurulum veya güncelleme sürüyor";

// One install or update at a time in the process. The constructor takes the slot or
// throws support::Error(kInstallBusyText); the destructor gives it back.
class InstallSlot {
 public:
  InstallSlot();
  ~InstallSlot();
  InstallSlot(const InstallSlot&) = delete;
  InstallSlot& operator=(const InstallSlot&) = delete;
};

// Removes what earlier runs left beside `destination`: every entry of its parent whose
// name begins with "." followed by the destination's name and "-". Failures are ignored.
void remove_leftovers(const std::filesystem::path& destination);

// A new empty folder ".{name}-XXXXXX" (mkdtemp) beside `destination`, whose parent is
// created when missing.
std::filesystem::path make_staging_dir(const std::filesystem::path& destination);

// Copies the content of the folder `from` into the existing folder `to`: folders, regular
// files (modes kept, set-id bits dropped) and symbolic links (as links); everything is
// flushed to disk. Anything else (a device, a FIFO, a socket) is an error, as is any
// failure of the system.
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a folder's entries to disk.
void fsync_dir(const std::filesystem::path& dir);

// Makes `staged` the content of `destination`: renameat2(RENAME_EXCHANGE) when a copy is
// there, rename when nothing is, and where the file system refuses the exchange the old
// copy is moved aside, the new one in, and on failure the old one back. The old copy is
// removed only once the new one is in place (a failure to remove it is logged). On any
// failure the destination is as it was.
void swap_into_place(const std::filesystem::path& staged, const std::filesystem::path& destination);

// The Exec value of a desktop entry that runs `program` with no arguments: the path
// quoted per the Desktop Entry rules ("`$\ escaped inside double quotes, then the
// string escapes, "%" doubled).
std::string desktop_exec(const std::filesystem::path& program);

// Writes "{data_home}/applications/vellano.desktop" for `program` (temporary file and
// rename). Throws the system's reason.
void write_desktop_entry(const std::filesystem::path& data_home, const std::filesystem::path& program);

// Starts, detached (own session, default signal dispositions, an empty mask, streams on
// /dev/null), /bin/sh -c 'flock -w 30 "$1" true && exec "$2"' sh LOCK PROGRAM: the
// program starts only once nobody holds the lock, and not at all when it stays held for
// 30 seconds. Paths travel as arguments, never as script text. Returns the child's pid
// (nobody needs to wait for it: the program is about to end). Throws the system's reason
// when the shell cannot be started.
pid_t start_waiter(const std::filesystem::path& lock_file, const std::filesystem::path& program);

#ifdef VELLANO_TEST_BUILD
namespace testing {
// Makes swap_into_place behave as on a file system without RENAME_EXCHANGE.
void refuse_exchange(bool refuse);
}  // namespace testing
#endif

}  // namespace vellano::installer
