/*
 * Connects the front end to the backup module: each row reads its one path, passes it on with the
 * shared database and answers the module's result as JSON.
 */
#include "commands/backup.h"

#include "backup/backup.h"

namespace vellano::commands::backup {

nlohmann::ordered_json export_backup_cmd(state::AppState& state, const std::string& dest_path) {
  // The database object goes in unlocked because the called function takes the mutex itself; a
  // guard held here would block it.
  return vellano::backup::to_json(vellano::backup::export_backup(*state.db, dest_path));
}

nlohmann::ordered_json restore_backup_cmd(state::AppState& state, const std::string& src_path) {
  return vellano::backup::to_json(vellano::backup::restore_backup(*state.db, src_path));
}

}  // namespace vellano::commands::backup

namespace vellano::commands {

CommandList backup_rows() {
  using C = CommandContext;
  return {
      sync("export_backup_cmd", {key("destPath", Kind::Text, Required)},
           [](C& c, const Args& a) { return backup::export_backup_cmd(c.state, a.text("destPath")); }),
      sync("restore_backup_cmd", {key("srcPath", Kind::Text, Required)},
           [](C& c, const Args& a) { return backup::restore_backup_cmd(c.state, a.text("srcPath")); }),
  };
}

}  // namespace vellano::commands
