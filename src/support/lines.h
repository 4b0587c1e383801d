// Walking a text line by line, the way customer texts are read: lines end at "\n", and a
// "\r" before it belongs to the line break, not to the line.
#pragma once

#include <string_view>

namespace vellano::support {

// Calls `fn(line)` for each line of `text`, in order, until it returns false. A text
// ending in "\n" has an empty last line; an empty text is one empty line.
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(line) || nl == std::string_view::npos) return;
    start = nl + 1;
  }
}

}  // namespace vellano::support
