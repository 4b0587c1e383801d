// Read-only connections kept open by the threads that read often beside the shared
// connection (the customer server's look-ups), so that a request does not pay for an open
// and the parse of the whole schema each time (milliseconds, against microseconds for the
// query on a warm connection with its prepared statements).
//
// Each thread keeps at most one, on one path. It is opened again when another path is
// asked for, or when the file at the path is another one than it was opened on (device and
// inode). A swap of the shared database's file (DbGuard::reopen_with, as a restore does)
// closes every kept connection before the file is replaced and holds every look-up off
// until the swapped-in file is open again: a connection left on the replaced file would
// read the new file's log and index against the old file's pages, and closing it later
// would drop this process's locks on the "-shm" file the new connection uses.
//
// Between uses a kept connection holds no read snapshot (its statements are reset when
// they end), so it never keeps a checkpoint of the log from finishing; the locks it keeps
// are SQLite's shared ones on the file and its "-shm", as the shared connection's, this
// process's own, which the restore's check for other holders does not count.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/connection.h"

namespace vellano::db {

// The calling thread's kept connection on `path`, its own while the object lives (opened
// first when needed: read-only, no SQLite mutex, 5,000 ms busy time-out). A transaction
// the use began is ended with it (rolled back: nothing was written), so no snapshot
// outlives the use. One at a time per thread; the holder must not take the database
// mutex: a swap waits for it while holding that mutex. Throws SqliteError when the file
// cannot be opened.
class KeptReader {
 public:
  explicit KeptReader(const std::string& path);
  ~KeptReader();
  KeptReader(const KeptReader&) = delete;
  KeptReader& operator=(const KeptReader&) = delete;

  Connection& conn();
  // Closes the connection at the end of this use (after an error it could be in a state
  // no later use should meet); the next use opens it again.
  void discard();

  struct Slot;

 private:
  Slot* slot_;
  std::unique_lock<std::mutex> lock_;
};

// While it lives, no kept connection is open and none can be opened or used: it waits for
// the uses in progress (they are short), closes every kept connection and holds off new
// uses and new threads' first use until it ends. DbGuard::reopen_with holds one around
// its swap.
class KeptReaderFence {
 public:
  KeptReaderFence();
  ~KeptReaderFence();
  KeptReaderFence(const KeptReaderFence&) = delete;
  KeptReaderFence& operator=(const KeptReaderFence&) = delete;

 private:
  std::unique_lock<std::mutex> registry_;
  std::vector<std::unique_lock<std::mutex>> slots_;
};

#ifdef VELLANO_TEST_BUILD
namespace testing {
// How many kept connections have been opened by the whole process so far.
std::uint64_t kept_reader_opens();
// How many kept connections are open now.
std::size_t kept_readers_open();
}  // namespace testing
#endif

}  // namespace vellano::db
