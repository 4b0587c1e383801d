// The program's log: plain lines on standard error, without levels or time stamps.
//
// Every log line of the core goes through log_line, the one place that keeps secrets out
// of the log: each value handed to register_secret (a password, an API key, a token, a
// one-time code) is replaced by "***" wherever it appears in a line, so a secret that
// reaches an error text is still not written. One line is written with one write(2), so
// lines of concurrent threads never interleave. Safe from any thread.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace vellano::support {

// Writes line, with registered secrets masked and one trailing newline, to standard error.
void log_line(std::string_view line);

template <typename... Args>
void log_line(fmt::format_string<Args...> format, Args&&... args) {
  log_line(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

// Masks value in every later log line. Values shorter than 4 bytes are ignored (masking
// them would garble ordinary text); an empty value is ignored.
void register_secret(std::string_view value);

// The line as log_line would write it, without the newline (for tests).
std::string redact_secrets(std::string_view line);

}  // namespace vellano::support
