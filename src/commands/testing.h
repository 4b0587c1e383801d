// A long command that exists only in test builds, so the bridge's handling of long jobs
// can be driven without a real slow job.
//
// `test_long_command` {"mode": …}, failure label "İşlem iptal: {}":
//   "ok"        answers "tamam";
//   "throw"     throws support::Error "Deneme işi başarısız oldu" over a cause;
//   "bad_alloc" throws std::bad_alloc; "json" throws nlohmann's type error; "unknown"
//               throws a value that is no exception (the three failures of the job);
//   "block"     waits until release_blocked_test_commands is called.
#pragma once

#ifdef VELLANO_TEST_BUILD

#include "commands/rows.h"

namespace vellano::commands {

CommandList test_rows();

}  // namespace vellano::commands

namespace vellano::commands::testing {

// Waits until `count` "block" jobs have started (no time limit).
void wait_blocked_test_commands(int count);
// Lets every waiting "block" job end, and the ones that start later pass straight on.
void release_blocked_test_commands();
// Makes "block" jobs wait again.
void reset_blocked_test_commands();

}  // namespace vellano::commands::testing

#endif
