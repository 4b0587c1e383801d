/*
 * Finds the user's folders by reading the environment, the password database and the user-dirs
 * file afresh on each call. The three public folder functions differ only in key and fallback name
 * and share user_dir_or, which reads the file from config_dir and hands its text to
 * parse_user_dir. Absence travels as an empty optional through each step, so a missing file or
 * value leads to the fallback under home.
 */
#include "platform/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace vellano::platform {
namespace {

namespace fs = std::filesystem;

// An empty variable counts as unset, since its first character is the terminator and not a slash.
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Stops at one character, so the root "/" survives.
std::string drop_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The value of one assignment line after "=": a double-quoted text (backslash escapes
// undone, ended by the closing quote) or a bare word (ended by white space or "#").
std::string read_value(std::string_view rest) {
  size_t i = 0;
  while (i < rest.size() && is_blank(rest[i])) ++i;
  std::string out;
  const bool quoted = i < rest.size() && rest[i] == '"';
  if (quoted) ++i;
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    // Tested before the end of the value, so an escaped quote, space or "#" is kept as text:
    // "a\"b" in double quotes gives a"b. A backslash that ends the line has nothing to escape and
    // stays.
    if (c == '\\' && i + 1 < rest.size()) {
      out.push_back(rest[++i]);
      continue;
    }
    if (quoted ? c == '"' : (is_blank(c) || c == '#')) break;
    out.push_back(c);
  }
  return out;
}

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<fs::path> user_dir_or(std::string_view key, std::string_view fallback) {
  const auto home = home_dir();
  if (const auto config = config_dir()) {
    if (const auto text = read_file(*config / "user-dirs.dirs")) {
      // A folder set to home itself also yields none here, and so ends at the fallback.
      if (auto dir = parse_user_dir(*text, key, home)) return dir;
    }
  }
  if (!home) return std::nullopt;
  return *home / std::string(fallback);
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto home = absolute_env("HOME")) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, hence the substitute size. The entry's strings
  // point into this buffer, so it must outlive the use of pw_dir.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> config_dir() {
  if (auto config = absolute_env("XDG_CONFIG_HOME")) return config;
  if (auto home = home_dir()) return *home / ".config";
  return std::nullopt;
}

std::optional<fs::path> parse_user_dir(std::string_view file_text, std::string_view key,
                                       const std::optional<fs::path>& home) {
  std::optional<std::string> raw;
  size_t pos = 0;
  // Each pass moves past the newline, or beyond the end after the last line, which is what stops
  // the loop.
  while (pos <= file_text.size()) {
    size_t end = file_text.find('\n', pos);
    if (end == std::string_view::npos) end = file_text.size();
    std::string_view line = file_text.substr(pos, end - pos);
    pos = end + 1;

    size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    line.remove_prefix(i);
    if (line.substr(0, key.size()) != key) continue;
    line.remove_prefix(key.size());
    i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    // Rejects longer names that merely begin with the key, such as XDG_DOWNLOAD_DIR2.
    if (i >= line.size() || line[i] != '=') continue;
    raw = read_value(line.substr(i + 1));
  }
  if (!raw) return std::nullopt;

  std::string value = *raw;
  constexpr std::string_view kHome = "$HOME";
  // The name must end here: "$HOMEX/a" does not match and then fails the absolute path test below.
  if (value.compare(0, kHome.size(), kHome) == 0 &&
      (value.size() == kHome.size() || value[kHome.size()] == '/')) {
    if (!home) return std::nullopt;
    // Leading slashes have to go, because joining an absolute path would replace home instead of
    // extending it. "$HOME//Music/" becomes "Music" under home.
    std::string relative = value.substr(kHome.size());
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    relative = drop_trailing_slashes(relative);
    if (relative.empty() || relative == ".") return std::nullopt;
    return *home / relative;
  }
  if (value.empty() || value.front() != '/') return std::nullopt;
  value = drop_trailing_slashes(value);
  // Both sides lose their trailing slashes first, so "/home/a" matches a home of "/home/a/".
  if (home && fs::path(value) == fs::path(drop_trailing_slashes(home->string()))) return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> user_download_dir() { return user_dir_or("XDG_DOWNLOAD_DIR", "Downloads"); }

std::optional<fs::path> user_documents_dir() { return user_dir_or("XDG_DOCUMENTS_DIR", "Documents"); }

std::optional<fs::path> user_desktop_dir() { return user_dir_or("XDG_DESKTOP_DIR", "Desktop"); }

}  // namespace vellano::platform
