// The commands of the assistant screen (threads, history, the question, opening report
// files) and the settings screen's AI test.
//
// No command holds the database mutex across the AI request; each storage step takes it
// itself, so the caller must not hold it. Errors are support::Error whose what() is the
// text the command answers.
#pragma once

#include <string>

#include "commands/rows.h"
#include "state/app_state.h"

namespace vellano::commands {

CommandList assistant_rows();

}  // namespace vellano::commands

namespace vellano::commands::settings {

// Command `test_ai`: reads the AI settings under the mutex, releases it, then runs the
// connection test (up to four requests of 30 s: the row is long, on the pool).
std::string test_ai(state::AppState& state);

}  // namespace vellano::commands::settings
