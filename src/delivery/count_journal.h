// Download counts that the database could not take when the download ended.
//
// A count is tried at once with a short wait for the database's write lock (another
// process, a backup tool or a second copy of the program, may hold it for longer than
// any customer should wait). A count that does not go in is appended to a small journal
// in the data folder and flushed to disk before the answer's handling ends; the journal
// loop (run, on a thread that app::Background owns) writes it as soon as the database
// takes it, and at the next start replays whatever a stop or a kill left. Each count
// carries an id of its own, recorded with it in `counted_downloads`, so that a count
// written and then replayed again after a kill is counted once.
//
// The journal is one line of JSON per count ({"id", "delivery_id", "downloaded_at"}); a
// line cut by a kill before it was flushed does not read and is skipped. Its file work
// never runs under the database mutex, and the database work takes the mutex itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "db/database.h"

namespace vellano::delivery::count_journal {

// One counted download: its own id, the delivery and the time the download ended (RFC
// 3339 UTC, as db::now_iso).
struct Count {
  std::string id;
  std::string delivery_id;
  std::string downloaded_at;
};

inline constexpr const char* kFileName = "download-counts.journal";
// How long a count waits for the database's write lock before it goes to the journal,
// and how long each later attempt waits: short enough that the exit, which may find a
// count mid-attempt, stays within its deadline.
inline constexpr std::chrono::milliseconds kWriteWait{250};
// How often the loop tries again while counts are pending.
inline constexpr std::chrono::seconds kRetryEvery{1};

// The journal's path: the data folder joined with kFileName.
std::filesystem::path journal_path();

// Writes one count to the database in one transaction: the delivery's download_count + 1
// and downloaded_at set to the count's time unless an earlier time is already stored,
// then the activity and audit entries (each in a savepoint whose failure does not undo the
// count). With `journaled`, the count's id goes into counted_downloads in the same
// transaction, and an id already there writes nothing. Waits at most `wait` for another
// connection's write lock, less when the calling thread's stop token (support/stop.h) is
// stopped. Takes the database mutex. Returns true when the count is in the database (or
// was already); false with the database's error text in `error` otherwise. Never throws.
bool write_count(db::DbMutex& db, const Count& count, bool journaled, std::chrono::milliseconds wait,
                 std::string* error = nullptr);

// Appends the count to the journal and flushes it (and the folder, when the file is new)
// to disk, then wakes the loop. Throws support::Error with the system's text. Must not
// run under the database mutex.
void append(const Count& count);

// The counts in the journal, in the order they were appended; lines that do not read are
// skipped, and a journal that cannot be read gives none. Never throws.
std::vector<Count> pending();

// Takes the counts with these ids out of the journal (the file is replaced whole, or
// removed once nothing is left). Throws support::Error when the file cannot be replaced;
// the counts then stay, and their ids keep a replay from counting them twice.
void remove(const std::set<std::string>& ids);

// Writes every pending count the database takes (each waiting at most `wait`, the first
// refusal ending the pass) and takes them out of the journal. Returns how many are still
// pending. Never throws.
std::size_t replay(db::DbMutex& db, std::chrono::milliseconds wait, std::stop_token stop = {});

// The journal loop: removes temporaries of a replacement a kill cut short, replays the
// journal, then waits for an append (or, while counts are pending, kRetryEvery) and
// replays again, until `stop`. Runs on the caller's thread.
void run(db::DbMutex& db, std::stop_token stop);

}  // namespace vellano::delivery::count_journal
