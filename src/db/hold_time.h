// How long the database mutexes are held: the longest hold by any thread, from its taking
// of a mutex to its release, since the process started or the last reset. It tells how
// long another command may have waited behind one hold (a benchmark prints it beside the
// commands' own waits). Read and reset from any thread, with or without a mutex.
#pragma once

#include <chrono>

namespace vellano::db {

std::chrono::nanoseconds longest_db_hold();
void reset_longest_db_hold();

}  // namespace vellano::db
