// The program's bundle on Linux: a self-contained folder holding the marker file
// "vellano-bundle.json" ({"name": "Vellano", "version": "0.1.16"}) and the program at
// "bin/vellano". Installed, it lives at "{home}/.local/opt/Vellano".
//
// Nothing here takes a lock or caches an answer; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vellano::installer {

inline constexpr const char* kBundleMarker = "vellano-bundle.json";
inline constexpr const char* kBundleDirName = "Vellano";
inline constexpr const char* kBundleProgram = "bin/vellano";

// The first folder above `executable` (its parent, then upwards) that holds the marker as
// a regular file; none when no ancestor does (the build tree).
std::optional<std::filesystem::path> find_bundle_above(const std::filesystem::path& executable);

// find_bundle_above of the running program (/proc/self/exe); none when that link cannot
// be read.
std::optional<std::filesystem::path> resolve_app_bundle();

// "{home}/.local/opt/Vellano"; none without a home folder.
std::optional<std::filesystem::path> default_install_destination();

// The version named by the marker of `bundle_dir`; none when the marker is missing, not
// a regular file, not a JSON object with the text `name` "Vellano" and a text `version`.
std::optional<std::string> read_bundle_version(const std::filesystem::path& bundle_dir);

// Where the running bundle lies, for the install banner.
struct InstallContext {
  bool needs_install = false;
  std::string source;       // "dev", "applications", "dmg", "downloads", "desktop" or "other"
  std::string bundle_path;  // the path as text (bytes that are not UTF-8 as U+FFFD); "" for "dev"
};

// The folders the classification compares with.
struct UserFolders {
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> downloads;
  std::optional<std::filesystem::path> desktop;
};

// The first that matches, in this order: none: "dev"; under "{home}/.local/opt/":
// "applications"; under "/media/" or "/run/media/": "dmg"; containing "/Downloads/" or
// under the Downloads folder: "downloads"; containing "/Desktop/" or under the Desktop
// folder: "desktop"; else "other". needs_install for "dmg", "downloads" and "desktop".
// Byte-wise, with case.
InstallContext classify_bundle(const std::optional<std::filesystem::path>& bundle, const UserFolders& folders);

// The user's folders as the desktop defines them (platform/user_dirs.h).
UserFolders current_user_folders();

}  // namespace vellano::installer
