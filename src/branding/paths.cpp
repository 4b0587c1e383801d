/*
 * Chooses between a current and an earlier name by asking the disk on each call, first for the
 * folder and then for the database file inside it.
 */
#include "branding/paths.h"

#include <sys/stat.h>

#include "platform/data_dir.h"

namespace vellano::branding {

namespace {

bool stat_succeeds(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::filesystem::path current_or_earlier(const std::filesystem::path& current,
                                         const std::filesystem::path& earlier) {
  if (stat_succeeds(current)) return current;
  if (stat_succeeds(earlier)) return earlier;
  return current;
}

}  // namespace

std::filesystem::path resolve_app_data_dir() {
  const auto base = platform::data_dir::user_data_base();
  return current_or_earlier(base / kAppDirName, base / kLegacyAppDirName);
}

std::filesystem::path resolve_db_path() {
  // Once a "Vellano" folder exists, a database left in "Ostrevane" is not looked at.
  const auto dir = resolve_app_data_dir();
  return current_or_earlier(dir / kDbFileName, dir / kLegacyDbFileName);
}

}  // namespace vellano::branding
