/*
 * Works on folder paths as text and asks the disk only to resolve them. Trailing slashes and "/."
 * components are cut before a parent or last component is taken, so "/a/b" and "/a/b/./" give the
 * same answers. Results taken from a path pass through valid_utf8, but a path that cannot be
 * resolved is returned as it came.
 */
#include "scanner/paths.h"

#include "platform/fs.h"
#include "support/utf8.h"

namespace vellano::scanner::auto_import {

namespace {

// The path without trailing "/" and trailing "/." components; "/" stays "/".
std::string_view strip_tail(std::string_view p) {
  // Cutting one ending can expose the other, hence the loop: "/a/b/./" becomes "/a/b/.", then
  // "/a/b/", then "/a/b". The size checks keep a lone "/" from becoming empty.
  for (;;) {
    if (p.size() > 1 && p.back() == '/') {
      p.remove_suffix(1);
    } else if (p.size() > 2 && p.substr(p.size() - 2) == "/.") {
      p.remove_suffix(2);
    } else {
      return p;
    }
  }
}

}  // namespace

std::string canonical_folder_path(const std::string& path) {
  auto real = platform::fs::real_path(path);
  if (!real) return path;
  return support::valid_utf8(*real);
}

std::optional<std::string> parent_canonical(const std::string& path) {
  std::string_view p = strip_tail(path);
  if (p.empty() || p == "/" || p == ".") return std::nullopt;
  auto slash = p.rfind('/');
  std::string parent;
  if (slash == std::string_view::npos) {
    parent = "";
  } else {
    std::string_view head = p.substr(0, slash);
    while (head.size() > 1 && head.back() == '/') head.remove_suffix(1);
    // An empty head means the only slash was the leading one: "/a" has the parent "/". For "/a//b"
    // the loop above has already cut "/a/" to "/a".
    parent = head.empty() ? "/" : std::string(head);
  }
  return canonical_folder_path(parent);
}

std::string folder_entry_name(const std::string& path) {
  std::string_view p = strip_tail(path);
  if (p.empty() || p == "/") return "";
  auto slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last == ".." || last == "." || last.empty()) return "";
  return support::valid_utf8(last);
}

bool folder_entry_name_changed(const std::string& a, const std::string& b) {
  return folder_entry_name(a) != folder_entry_name(b);
}

std::string join_path(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace vellano::scanner::auto_import
