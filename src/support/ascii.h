// ASCII-only case helpers for protocol and file text (header names, schemes, file
// extensions, MIME types). They never consult the C locale: under tr_TR.UTF-8 the C
// library maps 'I' to 'I' (tolower) and L'I' to 'ı' (towlower), which breaks protocol
// text. Bytes outside A–Z / a–z, including every byte of a multi-byte UTF-8 sequence,
// pass through unchanged. For human text use the Turkish or Unicode helpers in turkish/.
#pragma once

#include <string>
#include <string_view>

namespace vellano::support {

constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// Equal when the two differ at most in the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// True when s begins with prefix, ignoring the case of ASCII letters.
bool ascii_istarts_with(std::string_view s, std::string_view prefix) noexcept;

// The text without the ASCII white space at either end: space, tab, LF, VT, FF and CR
// (the C library's isspace in the "C" locale, asked of no locale).
std::string_view trim_ascii_space(std::string_view s) noexcept;

// The text without spaces, tabs, CRs and LFs at either end (not VT or FF): the blanks a
// hand-edited file or a header value carries.
std::string_view trim_space_tab_newline(std::string_view s) noexcept;

// True when `code` (a status or reply code: "429", "535", "5.1.1") stands in `text` as a
// number of its own. The same digits inside a port ("port 53512"), an address
// ("10.5.1.1") or a time ("1535 ms") say nothing about why a server refused.
bool contains_code(std::string_view text, std::string_view code) noexcept;

}  // namespace vellano::support
