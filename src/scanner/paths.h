// Path helpers of the media library: canonical folder paths and a folder's last
// component. Containment at a "/" boundary is platform::fs::path_within.
//
// Paths are stored and compared as text: bytes that are not UTF-8 are replaced by U+FFFD.
// The helpers that touch the disk (canonicalisation) must not be called while the
// calling thread holds the database mutex.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellano::scanner::auto_import {

// The canonical absolute path (links, "." and ".." resolved) as text; the input unchanged
// when the path cannot be canonicalised (for example because it does not exist).
// Touches the disk: the caller must not hold the database mutex.
std::string canonical_folder_path(const std::string& path);

// canonical_folder_path of the parent; none when the path has no parent ("/" or "").
// Touches the disk: the caller must not hold the database mutex.
std::optional<std::string> parent_canonical(const std::string& path);

// `name` appended to `dir` with one "/" between them (none added when `dir` already ends
// in "/"). Pure text: touches no disk.
std::string join_path(const std::string& dir, std::string_view name);

// The last component as text; the empty text when there is none ("/", "..", "").
std::string folder_entry_name(const std::string& path);

// True when the last components of the two paths differ.
bool folder_entry_name_changed(const std::string& a, const std::string& b);

}  // namespace vellano::scanner::auto_import
