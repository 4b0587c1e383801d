// Small text helpers shared by the assistant's parts: Unicode lower-casing, substring
// tests, trimming and the split into lines.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "ai/assistant.h"
#include "turkish/text.h"

namespace vellano::ai::assistant::text {

inline std::string lower(std::string_view s) { return turkish::unicode_lowercase(s); }
inline bool has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }
inline bool has_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (has(hay, n)) return true;
  }
  return false;
}
inline std::string trimmed(std::string_view s) { return std::string(turkish::trim_unicode_space(s)); }

// Lines split at "\n", each without a trailing "\r".
inline std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

inline bool has_format(const std::vector<ReportFormat>& f, ReportFormat x) {
  return std::find(f.begin(), f.end(), x) != f.end();
}

}  // namespace vellano::ai::assistant::text
