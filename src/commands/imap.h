// The mail settings screen's IMAP connection test.
#pragma once

#include <string>

#include "commands/rows.h"
#include "state/app_state.h"

namespace vellano::commands {

// The row of test_imap.
CommandList imap_rows();

}  // namespace vellano::commands

namespace vellano::commands::settings {

// Command `test_imap`: loads the stored settings under the database mutex, releases it,
// then runs mail::poller::test_imap on them and returns its text. Runs on the blocking
// pool: a silent server holds the call for up to the IMAP time-outs. Throws the settings
// read error or the test's error.
std::string test_imap(state::AppState& state);

}  // namespace vellano::commands::settings
