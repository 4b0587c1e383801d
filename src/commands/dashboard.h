// The dashboard's command row; the figures themselves are dashboard/figures.h.
#pragma once

#include "commands/rows.h"

namespace vellano::commands {

CommandList dashboard_rows();

}  // namespace vellano::commands
