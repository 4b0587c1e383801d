/*
 * Compares, converts and trims text byte by byte with fixed ASCII rules, and finds reply codes
 * standing alone in a message. The trimming functions return views into the caller's text, so that
 * text must outlive the result.
 */
#include "support/ascii.h"

namespace vellano::support {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // The char argument selects the single-character overload, so this is no recursion.
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool ascii_istarts_with(std::string_view s, std::string_view prefix) noexcept {
  // The length test comes first because substr shortens silently when s is too short.
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

namespace {

template <typename IsBlank>
std::string_view trim_by(std::string_view s, IsBlank blank) noexcept {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view trim_ascii_space(std::string_view s) noexcept {
  return trim_by(s, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; });
}

std::string_view trim_space_tab_newline(std::string_view s) noexcept {
  return trim_by(s, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

bool contains_code(std::string_view text, std::string_view code) noexcept {
  if (code.empty()) return false;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Later matches are tried because an earlier one may be joined: in "port 53512: 535 refused" the
  // first 535 is followed by 1, while the second stands alone.
  for (std::size_t at = text.find(code); at != std::string_view::npos; at = text.find(code, at + 1)) {
    const std::size_t end = at + code.size();
    const bool joined_before = at > 0 && (digit(text[at - 1]) || text[at - 1] == '.');
    // A full stop that ends a sentence is no part of the number; one followed by a digit is.
    const bool joined_after =
        end < text.size() && (digit(text[end]) || (text[end] == '.' && end + 1 < text.size() && digit(text[end + 1])));
    if (!joined_before && !joined_after) return true;
  }
  return false;
}

}  // namespace vellano::support
