// The per-user folder in which applications keep their data, and the creation of
// folders that only the user may enter.
#pragma once

#include <filesystem>

namespace vellano::platform::data_dir {

// The per-user application data base folder: $XDG_DATA_HOME when it is set to an
// absolute path, else home/.local/share with the home folder of platform::home_dir()
// ($HOME when absolute, else the password database's entry), else "." (the working
// directory) when no home folder is known. Never fails; any thread.
std::filesystem::path user_data_base();

// Creates `dir` and every missing parent with mode 0700, then sets the final folder to
// 0700 even when it already existed. Throws support::Error ("Klasör oluşturulamadı: {}")
// over the system's reason when a component cannot be made or is not a folder.
// Takes no lock; any thread.
void create_private_dir(const std::filesystem::path& dir);

}  // namespace vellano::platform::data_dir
