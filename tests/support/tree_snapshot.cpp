/*
 * Turns a folder into plain values that tests can compare: a recursive map of entries, or the
 * sorted names of one level. Both walks use the error_code forms, so an iteration error ends the
 * walk and leaves what was gathered up to then.
 */
#include "support/tree_snapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "support/temp_home.h"

namespace vellano::testing {

std::map<std::string, TreeEntry> snapshot_tree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, TreeEntry> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    TreeEntry e;
    // Keeps the permission bits with setuid, setgid and sticky; the file type goes into kind
    // instead.
    e.mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      e.kind = 'd';
    } else if (S_ISREG(st.st_mode)) {
      e.kind = 'f';
      e.content = read_file(it->path());
    } else if (S_ISLNK(st.st_mode)) {
      e.kind = 'l';
      e.content = fs::read_symlink(it->path()).string();
    }
    // Lexically: fs::relative resolves links, which would file a link under its target's
    // name over the target's own entry.
    out[it->path().lexically_relative(root).string()] = e;
  }
  return out;
}

std::vector<std::string> list_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  // The iterator gives names in no fixed order, so without the sort two equal folders could
  // compare as different.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vellano::testing
