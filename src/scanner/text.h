// UTF-8 helpers of the media library: the check on file names and the lossy form in which
// paths are stored. (Case and white-space rules are in turkish/text.h; ASCII case for file
// names and extensions in support/ascii.h.) All are pure and
// never fail.
#pragma once

#include <string>
#include <string_view>

namespace vellano::scanner::text {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD, one replacement for each
// maximal ill-formed subpart (the usual "lossy" conversion).
std::string lossy_utf8(std::string_view bytes);

}  // namespace vellano::scanner::text
