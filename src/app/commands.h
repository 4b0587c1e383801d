// The command table: every command the front end may call, joined from the rows each
// area of the command layer exports (commands/rows.h says how a row is built).
//
// The table is joined once, on first use; start-up calls check_command_table so that a
// table that cannot be joined stops the program before the window opens.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/rows.h"

namespace vellano::app {

using commands::Args;
using commands::ArgumentError;
using commands::Command;
using commands::CommandClass;
using commands::CommandContext;
using commands::CommandList;
using commands::LongBody;
using commands::LongWork;
using commands::SyncBody;

// Joins the areas' lists in order. Throws support::Error naming the row when a name
// appears twice, is shorter than 7 or longer than 34 bytes, or when a long row's failure
// label does not hold exactly one "{}" and no other brace.
CommandList join_command_lists(std::vector<CommandList> lists);

// Joins the table now (once per process); throws the join's error. Start-up calls it.
void check_command_table();

// Every command, in table order. Throws the join's error (see check_command_table).
const CommandList& command_table();

// The command of that exact name (byte for byte), or nullptr.
const Command* find_command(std::string_view name);

// A long command's failure label with `reason` in place of its "{}" (the label was
// checked when the table was joined, so this cannot fail).
std::string failure_text(const Command& cmd, std::string_view reason);

// The table as JSON for the front end's contract test: an object
// {"commands": [{"name", "class": "sync" | "long", "label": text or null,
//                "keys": [{"name", "kind": "text" | "integer" | "text_list" | "record" or
//                          null for a bare name, "required": bool}, …]}, …],
//  "placeholder_email", "placeholder_phone"} with the placeholder contact values of
// wedding/placeholders.h.
nlohmann::ordered_json command_table_json();

// The text of an unknown command name (the bridge's blocking form answers with it).
std::string unknown_command_text(std::string_view name);

}  // namespace vellano::app
