// The front-end commands of backup and restore. Each takes the database mutex itself
// (the caller must not hold it) and throws support::Error whose what() is the text the
// command answers.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "commands/rows.h"
#include "state/app_state.h"

namespace vellano::commands {

// The rows of export_backup_cmd and restore_backup_cmd.
CommandList backup_rows();

}  // namespace vellano::commands

namespace vellano::commands::backup {

// Command `export_backup_cmd` {destPath}: the BackupExportResult {path, size_bytes}.
nlohmann::ordered_json export_backup_cmd(state::AppState& state, const std::string& dest_path);

// Command `restore_backup_cmd` {srcPath}: the BackupRestoreResult {needs_restart, message}.
nlohmann::ordered_json restore_backup_cmd(state::AppState& state, const std::string& src_path);

}  // namespace vellano::commands::backup
