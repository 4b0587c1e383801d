// File helpers shared by the secret store's file backend and its backend record. Internal
// to platform/secret_store*; not for other callers.
//
// Both run while the caller may hold the database mutex (the secret store is called from
// the settings store under it): they touch only the program's own small files in the data
// folder. Errors carry `context` over the system's reason and never any file content.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vellano::platform::secret_store::io {

// The whole file, or none when it does not exist. Any other failure is support::Error:
// a file that cannot be read must never look like an empty one.
std::optional<std::string> read_optional(const std::filesystem::path& p, const std::string& context);

// Creates p's folder (0700) when missing and replaces p with `data`, mode 0600, through
// platform::fs::replace_data_file (temporary file, fsync, rename, folder fsync). On
// failure the old file is unchanged and support::Error is thrown.
void write_private(const std::filesystem::path& p, const std::string& data, const std::string& context);

}  // namespace vellano::platform::secret_store::io
