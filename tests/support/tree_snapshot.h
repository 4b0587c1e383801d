// A folder tree as data, for "left exactly as it was" checks: every entry below a root
// with its kind, mode and content (a link's target).
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vellano::testing {

struct TreeEntry {
  char kind = '?';  // 'd' folder, 'f' file, 'l' link, '?' other
  unsigned mode = 0;
  std::string content;
  bool operator==(const TreeEntry&) const = default;
};

// Relative path -> entry; links are not followed. Empty when root does not exist.
std::map<std::string, TreeEntry> snapshot_tree(const std::filesystem::path& root);

// Names directly inside a folder, sorted.
std::vector<std::string> list_names(const std::filesystem::path& dir);

}  // namespace vellano::testing
