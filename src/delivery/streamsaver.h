// The StreamSaver library that the customer download page loads from this server: its
// script, its relay page and its service worker, built into the program from the npm
// package pinned in ui/package-lock.json (cmake/streamsaver.cmake). The page uses it only
// in a secure context and points its relay page at our copy, so no customer browser
// loads code from anywhere but the server it downloads from.
#pragma once

#include <optional>
#include <string_view>

namespace vellano::delivery {

// Where the files are served; the download page's script tag and relay address use it.
inline constexpr std::string_view kStreamSaverPrefix = "/indir/streamsaver/";

struct StaticFile {
  std::string_view body;
  std::string_view content_type;  // with its charset
};

// The embedded file for a name under kStreamSaverPrefix ("StreamSaver.js", "mitm.html",
// "sw.js"); none for any other name. Any thread; never throws.
std::optional<StaticFile> streamsaver_file(std::string_view name);

}  // namespace vellano::delivery
