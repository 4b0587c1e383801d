// The rules of a public download address written as text: how a stored or typed address
// becomes the base that customer links are built on. Pure; any thread.
#pragma once

#include <string>

namespace vellano::public_address {

// Reduces a stored or typed public address to its base: white space trimmed, then every
// trailing slash. An absolute URL with a host ("scheme://host[:port]...") becomes
// "scheme://host" plus ":port" only for a port other than the scheme's default (path,
// query, fragment and any user name or password dropped; scheme and ASCII letters of the
// host in lower case; an IPv6 literal keeps its brackets). Any other text is cut before
// its first "/download/" (trailing slashes removed again), or returned as trimmed.
// Pure; never fails.
std::string normalize_public_download_base(const std::string& raw);

}  // namespace vellano::public_address
