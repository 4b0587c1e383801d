/*
 * Clears what interrupted runs left behind, on disk and in the secret store. The disk pass first
 * lets the pending-temps sweep do its work and takes over its count, then walks the top level of
 * the data folder and picks entries by name and file type.
 */
#include "backup/leftovers.h"

#include <string>
#include <system_error>

#include "backup/backup.h"
#include "platform/pending_temps.h"
#include "settings/store.h"
#include "support/log.h"

namespace vellano::backup {

namespace {

namespace fs = std::filesystem;

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The match is on the start of the name, so a finished copy such as
// "x.db.pre-restore-20250101000000.bak" is not caught, while ".secrets" alone lacks the ".tmp-"
// part and stays.
bool is_leftover(const std::string& name) {
  if (starts_with(name, ".vellano-export-") || starts_with(name, ".vellano-pre-restore-")) return true;
  return starts_with(name, ".secrets") && name.find(".tmp-") != std::string::npos;
}

}  // namespace

std::size_t remove_leftovers(const fs::path& data_dir) {
  std::size_t removed = platform::pending_temps::sweep(data_dir);
  std::error_code ec;
  fs::directory_iterator it(data_dir, ec);
  if (ec) return removed;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    std::error_code rm;
    if (name == kRestoreTmpDir) {
      // symlink_status does not follow links, so a symbolic link with this name is not taken for
      // the folder and stays.
      if (entry.symlink_status(rm).type() == fs::file_type::directory) {
        // remove_all reports failure as the largest uintmax_t; on success the whole folder counts
        // as one entry, however many files it held.
        if (fs::remove_all(entry.path(), rm) != static_cast<std::uintmax_t>(-1) && !rm) ++removed;
      }
    } else if (is_leftover(name) && entry.symlink_status(rm).type() == fs::file_type::regular) {
      if (fs::remove(entry.path(), rm)) ++removed;
    }
    if (rm) support::log_line("Artık geçici dosya silinemedi: {}: {}", entry.path().string(), rm.message());
  }
  return removed;
}

void remove_stale_secrets(db::Connection& conn) {
  try {
    settings::store::remove_other_secret_generations(conn);
  } catch (const std::exception& e) {
    support::log_line("Eski gizli ayarlar silinemedi; bir sonraki açılışta yeniden denenecek: {}", e.what());
  }
}

}  // namespace vellano::backup
