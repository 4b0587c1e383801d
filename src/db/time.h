// Stored time stamps: UTC RFC 3339 text with the offset written +00:00, so stamps sort
// as text in time order.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellano::db {

// The current UTC time, e.g. 2025-06-01T09:30:12+00:00 or 2025-06-01T09:30:12.250+00:00.
// The fraction appears only when it is not zero, with 3, 6 or 9 digits (the fewest that
// show every non-zero digit). Never ends in "Z".
std::string now_iso();

// The same form for a given moment: seconds since the Unix epoch and nanoseconds.
std::string format_iso(std::int64_t unix_seconds, std::uint32_t nanos);

// Reads an RFC 3339 time stamp: "YYYY-MM-DDTHH:MM:SS", an optional fraction of up to 9
// digits, then "Z" or an offset "+HH:MM"/"-HH:MM" ("T" and "Z" in either case, or a
// space in place of "T"). None for anything else, including a missing offset or a field
// out of range. Pure; independent of the process locale and time zone.
std::optional<std::chrono::system_clock::time_point> parse_iso(std::string_view text);

// Reads a stored calendar date: the whole text "YYYY-MM-DD" (four, two and two digits)
// naming a real day of the proleptic Gregorian calendar. None for anything else. Pure.
std::optional<std::chrono::year_month_day> parse_date(std::string_view text);

}  // namespace vellano::db
