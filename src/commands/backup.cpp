#include "commands/backup.h"

#include "backup/backup.h"

namespace vellano::commands::backup {

nlohmann::ordered_json export_backup_cmd(app::AppState& state, const std::string& dest_path) {
  return vellano::backup::to_json(vellano::backup::export_backup(*state.db, dest_path));
}

nlohmann::ordered_json restore_backup_cmd(app::AppState& state, const std::string& src_path) {
  return vellano::backup::to_json(vellano::backup::restore_backup(*state.db, src_path));
}

}  // namespace vellano::commands::backup
