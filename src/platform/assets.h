// The front end's files, built into the program.
//
// The build compiles the web front end, compresses every file of it with Brotli and links
// the result in as one read-only table of (path, content type, original size, data).
// A lookup decompresses the one file asked for; nothing is cached, nothing is read from
// disk. The window serves this table under its own URI scheme (kAppScheme); the browser
// test server serves the same table over HTTP.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellano::platform::assets {

// The URI scheme under which the window serves the table (as "app://main/index.html"),
// and the scheme of local photo files that the page builds with localFileUrl.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kLocalFileScheme = "asset";

struct Asset {
  std::string body;               // the original bytes of the file
  std::string_view content_type;  // a MIME type without parameters, e.g. "text/javascript"
};

// One entry of the table, without decompressing it.
struct AssetInfo {
  std::string_view path;          // "/index.html", "/assets/index-….js"
  std::string_view content_type;
  std::size_t size = 0;           // the original size
  std::size_t stored_size = 0;    // the size of the Brotli stream
};

// Finds the file for the path part of a request: "" and "/" mean "/index.html"; a query
// ("?v=…") and a fragment are ignored; a path that does not start with "/", that has a
// "." or ".." segment, or that names no file gives nullopt. Percent escapes are not
// decoded (no stored name needs one). Throws support::Error only when a stored stream
// fails to decompress, which means a broken build. Any thread.
std::optional<Asset> lookup(std::string_view request_path);

// Every entry of the table in path order. Any thread.
std::vector<AssetInfo> list();

// The value of the Content-Security-Policy header sent with every page response: scripts
// only from the page's own origin, no plugins, no frames, no form submissions, no <base>
// element, images from the page's origin, the local photo scheme and data: URLs, network
// requests to the page's origin and to the origins of the two service addresses. Each address is trimmed and reduced to its origin
// (scheme, host, port); one that is not a plain http or https address is left out rather
// than copied into the header. Inline styles are allowed. Any thread.
std::string content_security_policy(std::string_view service_url,
                                    std::string_view builtin_service_url);

}  // namespace vellano::platform::assets
