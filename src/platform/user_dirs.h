// The user's home, Downloads, Documents and Desktop folders as the desktop defines them.
//
// The Downloads, Documents and Desktop folders come from the XDG user-dirs file
// ($XDG_CONFIG_HOME/user-dirs.dirs, by default ~/.config/user-dirs.dirs), whose values are
// either absolute paths or "$HOME/..." paths; when the file, the key or a usable value is
// missing, they fall back to ~/Downloads, ~/Documents and ~/Desktop. Nothing is cached (a changed
// file is seen by the next call), nothing is created, and no function throws. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellano::platform {

// The home folder: $HOME when it is set and absolute, else the password database's entry
// for the current user; none when neither gives an absolute path.
std::optional<std::filesystem::path> home_dir();

// The folder that holds user-dirs.dirs: $XDG_CONFIG_HOME when set and absolute, else
// home/.config; none without a home folder.
std::optional<std::filesystem::path> config_dir();

// The value of one key (e.g. "XDG_DOWNLOAD_DIR") in the text of a user-dirs file: the last
// assignment wins; double quotes are removed and backslash escapes undone; "$HOME" at the
// start is replaced by `home`. A value that is neither absolute nor "$HOME"-relative, or
// that names the home folder itself (the desktop's way of switching a folder off), gives
// none, as does a "$HOME" value when no home is known. Trailing slashes are dropped.
std::optional<std::filesystem::path> parse_user_dir(std::string_view file_text, std::string_view key,
                                                    const std::optional<std::filesystem::path>& home);

// XDG_DOWNLOAD_DIR from the user-dirs file, else home/"Downloads"; none without either.
std::optional<std::filesystem::path> user_download_dir();

// XDG_DOCUMENTS_DIR from the user-dirs file, else home/"Documents"; none without either.
std::optional<std::filesystem::path> user_documents_dir();

// XDG_DESKTOP_DIR from the user-dirs file, else home/"Desktop"; none without either.
std::optional<std::filesystem::path> user_desktop_dir();

}  // namespace vellano::platform
