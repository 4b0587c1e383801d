// Where the program keeps its data: the data folder and the database file, still
// recognising the names of earlier installations.
#pragma once

#include <filesystem>

namespace vellano::branding {

inline constexpr const char* kAppDirName = "Vellano";
inline constexpr const char* kLegacyAppDirName = "Ostrevane";
inline constexpr const char* kDbFileName = "vellano.db";
inline constexpr const char* kLegacyDbFileName = "ostre-vane.db";

// The data folder: "Vellano" in the per-user data base folder (platform/data_dir.h) when
// it exists, else "Ostrevane" when that exists, else "Vellano". Anything that stat()
// finds (following links), of any kind, counts as existing. Creates nothing; never fails;
// any thread.
std::filesystem::path resolve_app_data_dir();

// The database file inside resolve_app_data_dir(): "vellano.db" when it exists, else
// "ostre-vane.db" when that exists, else "vellano.db". Creates nothing; never fails.
std::filesystem::path resolve_db_path();

}  // namespace vellano::branding
