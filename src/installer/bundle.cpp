/*
 * Locates the running bundle and tells from its path whether it should be installed.
 * resolve_app_bundle follows /proc/self/exe and climbs to the folder with the marker;
 * classify_bundle then compares that path with the folders from current_user_folders. The
 * comparison works on path text alone and never touches the disk, so it can be given made-up
 * folders. Problems with the link or the marker come back as none, not as exceptions.
 */
#include "installer/bundle.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/user_dirs.h"
#include "support/utf8.h"
#include "support/json.h"

namespace vellano::installer {

namespace {

namespace fs = std::filesystem;

// lstat does not follow links, so a symbolic link bearing the marker's name does not count.
bool is_plain_file(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// substr stops at the end of s, so a text shorter than the prefix compares unequal instead of
// failing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Under `dir`: the path begins with the folder followed by "/".
bool under(std::string_view path, const std::optional<fs::path>& dir) {
  if (!dir || dir->empty()) return false;
  std::string prefix = dir->string();
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  // The closing slash keeps "/home/u/.local/optional" from counting as under "/home/u/.local/opt".
  prefix += '/';
  return starts_with(path, prefix);
}

}  // namespace

std::optional<fs::path> find_bundle_above(const fs::path& executable) {
  fs::path dir = executable.parent_path();
  while (!dir.empty()) {
    if (is_plain_file(dir / kBundleMarker)) return dir;
    // The parent of "/" is "/" again, so without this the climb would never end; a relative path
    // ends by becoming empty.
    if (dir == dir.root_path()) break;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

std::optional<fs::path> resolve_app_bundle() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return find_bundle_above(exe);
}

std::optional<fs::path> default_install_destination() {
  const auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "opt" / kBundleDirName;
}

std::optional<std::string> read_bundle_version(const fs::path& bundle_dir) {
  const fs::path marker = bundle_dir / kBundleMarker;
  if (!is_plain_file(marker)) return std::nullopt;
  std::ifstream in(marker, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  try {
    const auto j = support::json::parse_strict(text.str());
    if (!j.is_object()) return std::nullopt;
    auto name = j.find("name");
    auto version = j.find("version");
    // Each iterator is checked against end() before it is used, since find returns end() for an
    // absent member.
    if (name == j.end() || !name->is_string() || name->get<std::string>() != kBundleDirName) return std::nullopt;
    if (version == j.end() || !version->is_string()) return std::nullopt;
    return version->get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The order decides when several tests match: "/media/u/Downloads/Vellano" is "dmg", not
// "downloads". The tests use the raw path; only bundle_path is made valid UTF-8.
InstallContext classify_bundle(const std::optional<fs::path>& bundle, const UserFolders& folders) {
  if (!bundle) return {false, "dev", ""};
  const std::string path = bundle->string();
  InstallContext ctx;
  ctx.bundle_path = support::valid_utf8(path);
  const std::optional<fs::path> opt_dir =
      folders.home ? std::optional<fs::path>(*folders.home / ".local" / "opt") : std::nullopt;
  if (under(path, opt_dir)) {
    ctx.source = "applications";
  } else if (starts_with(path, "/media/") || starts_with(path, "/run/media/")) {
    ctx.source = "dmg";
  } else if (path.find("/Downloads/") != std::string::npos || under(path, folders.downloads)) {
    ctx.source = "downloads";
  } else if (path.find("/Desktop/") != std::string::npos || under(path, folders.desktop)) {
    ctx.source = "desktop";
  } else {
    ctx.source = "other";
  }
  ctx.needs_install = ctx.source == "dmg" || ctx.source == "downloads" || ctx.source == "desktop";
  return ctx;
}

UserFolders current_user_folders() {
  return {platform::home_dir(), platform::user_download_dir(), platform::user_desktop_dir()};
}

}  // namespace vellano::installer
