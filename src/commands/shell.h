// The commands of the program itself: its version (the install and update commands join
// this area).
#pragma once

#include "commands/rows.h"

namespace vellano::commands {

// The rows of the shell commands. `get_app_version` answers the build's version text and
// never fails; it reads no argument and takes no lock. `get_installation_id` answers this
// installation's identifier (the one the AI client sends as `machine_id`), making it the
// first time; it fails with the file system's text when the file can be neither read nor
// written.
CommandList shell_rows();

}  // namespace vellano::commands
