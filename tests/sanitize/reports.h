// The sanitizer reports in a child program's captured standard error. The window and
// start-up tests send their programs' standard error to a file; a report there would
// otherwise show only as a bad exit status (or as nothing, when the test does not look
// at that status), so the tests hand the reports to the test's own output.
#pragma once

#include <string>
#include <string_view>

namespace vellano::testing {

// The lines of `log` that belong to AddressSanitizer, LeakSanitizer or UBSan reports
// (from a report's first line to its "SUMMARY:" line, and UBSan's "runtime error:" lines),
// or "" when there is none. Pure.
inline std::string sanitizer_reports(std::string_view log) {
  std::string out;
  bool inside = false;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string_view::npos) end = log.size();
    const std::string_view line = log.substr(start, end - start);
    const bool opens = line.find("ERROR: AddressSanitizer") != std::string_view::npos ||
                       line.find("ERROR: LeakSanitizer") != std::string_view::npos ||
                       line.find("WARNING: AddressSanitizer") != std::string_view::npos;
    const bool runtime_error = line.find(": runtime error: ") != std::string_view::npos;
    if (opens) inside = true;
    if (inside || runtime_error) {
      out.append(line);
      out.push_back('\n');
    }
    if (line.starts_with("SUMMARY: ")) inside = false;
    start = end + 1;
  }
  return out;
}

}  // namespace vellano::testing
