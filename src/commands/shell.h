// The commands of the program itself: its version (the install and update commands join
// this area).
#pragma once

#include "commands/rows.h"

namespace vellano::commands {

// The rows of the shell commands. `get_app_version` answers the build's version text and
// never fails; it reads no argument and takes no lock.
CommandList shell_rows();

}  // namespace vellano::commands
