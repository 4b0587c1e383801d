// Opening URLs and files with the desktop, and showing a file in the file manager.
//
// The page may open only a few kinds of things: web, mail and phone links, and PDF and
// Excel files in the user's Downloads and Documents folders. Everything reaches the
// desktop through a Launcher, which tests replace with a recording fake. Which files the
// program itself may open is the program's rule, not this file's: it gets a FileOpener.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vellano::platform::shell {

// The desktop side of opening. open_uri throws support::Error when nothing could be
// started; show_items answers false when no file manager took the request. Both may be
// called from any thread and may block for a moment (D-Bus, process start).
// open_with starts the application of one desktop entry (e.g. "libreoffice-calc.desktop")
// on the URI, detached (never waited for), and answers false when the entry is not
// installed or the program cannot be started.
struct Launcher {
  std::function<void(const std::string& uri)> open_uri;
  std::function<bool(const std::vector<std::string>& uris)> show_items;
  std::function<bool(const std::string& desktop_id, const std::string& uri)> open_with;
};

// g_app_info_launch_default_for_uri, falling back to xdg-open started without a shell;
// show_items asks org.freedesktop.FileManager1 on the session bus.
Launcher system_launcher();

// Folders inside which open_path may open files, each already resolved to its real path.
struct OpenPathScopes {
  std::vector<std::filesystem::path> roots;
};

// The scopes from the home folder and the XDG Downloads and Documents folders (either may
// be absent): the Downloads folder, "~/Downloads" and the Documents folder. A scope that
// does not exist is left out, and so is an XDG folder that resolves to the home folder
// itself (an unset XDG entry points there, and the whole home must not be opened).
OpenPathScopes make_open_path_scopes(const std::filesystem::path& home,
                                     const std::optional<std::filesystem::path>& downloads,
                                     const std::optional<std::filesystem::path>& documents);

// The scopes of the current user (HOME and the XDG user directories).
OpenPathScopes current_open_path_scopes();

// Opens a mailto:, tel:, http:// or https:// URL with its default application. Any other
// URL is refused with a support::Error before the launcher is touched.
void open_url(const Launcher& launcher, const std::string& url);

// Opens a PDF, XLS or XLSX file with its default application. The path must name an
// existing regular file whose real path lies inside one of the scopes (compared at a "/"
// boundary) and whose real name has one of those extensions; otherwise support::Error.
void open_path(const Launcher& launcher, const OpenPathScopes& scopes, const std::string& path);

// Shows the items selected in the file manager; when no file manager answers, opens each
// containing folder instead (never the item itself). Every path must exist.
void reveal_items(const Launcher& launcher, const std::vector<std::string>& paths);

// The lower-case extension of a file name without its dot ("" when there is none).
std::string lower_extension(const std::filesystem::path& p);

// A file:// URI for an absolute path, escaped as GLib does.
std::string file_uri(const std::filesystem::path& p);

// Opening one file the program has already decided may be opened: with one desktop entry's
// application, with the desktop's default handler, or by showing it in the file manager.
// Each step gets the file's path and answers whether the desktop took the request; none
// waits for the program it starts, and none throws.
struct FileOpener {
  std::function<bool(const std::string& desktop_id, const std::string& path)> open_with;
  std::function<bool(const std::string& path)> open_default;
  std::function<bool(const std::string& path)> reveal;
};

// A FileOpener over a launcher: every path becomes a URI through file_uri; open_default
// and reveal answer false instead of throwing.
FileOpener file_opener_for(const Launcher& launcher);

}  // namespace vellano::platform::shell
