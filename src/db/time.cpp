/*
 * Turns moments into one text form and reads such text back into clock values. Writing splits a
 * moment into whole seconds and a remainder, and the current time goes through the same formatter
 * as a given one. Reading checks each field by position, turns the date into a day count and takes
 * the offset away. Text that breaks the form gives nullopt, not an exception, and no state is kept
 * between calls.
 */
#include "db/time.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>

#include "support/clock.h"

namespace vellano::db {

std::string format_iso(std::int64_t unix_seconds, std::uint32_t nanos) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // 250000000 gives .250, 250001000 gives .250001 and 1 gives .000000001.
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      out += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      out += fmt::format(".{:06}", nanos / 1000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  // '+' sorts before '.' and before the digits, so 12+00:00 comes ahead of 12.250+00:00, and that
  // ahead of 12.250001+00:00. A "Z" here would break that order.
  out += "+00:00";
  return out;
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which makes a leap day the last day of its year, so it shifts
  // no later month.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year becomes 1969: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080
  // - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads exactly n digits at pos.
bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_iso(std::string_view s) {
  unsigned year, month, day, hour, minute, second;
  // The length test comes before the first direct index, so s[4] to s[16] exist once they are
  // read.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || !(s[10] == 'T' || s[10] == 't' || s[10] == ' ') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  static constexpr unsigned kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  const unsigned max_day = kMonthDays[month - 1] + (month == 2 && leap(year) ? 1 : 0);
  // Second 60 is let through for leap seconds.
  if (day > max_day || hour > 23 || minute > 59 || second > 60) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n == 9) return std::nullopt;
      nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    // Scales the digits read to nanoseconds: ".25" leaves 25 with n = 2, and seven more tens make
    // 250000000.
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool minus = s[pos] == '-';
    unsigned oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Local time is UTC plus the offset, so it is subtracted below: 12:00+03:00 has offset 10800
    // and means 09:00 UTC.
    offset = (static_cast<std::int64_t>(oh) * 3600 + om * 60) * (minus ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  // A leap second counts as 59 + 1, so 23:59:60 is the same moment as 00:00:00 of the next day.
  const std::int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                            std::min(second, 59u) + (second == 60 ? 1 : 0) - offset;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(secs) +
                                                                      std::chrono::nanoseconds(nanos)));
}

std::optional<std::chrono::year_month_day> parse_date(std::string_view s) {
  unsigned year, month, day;
  if (s.size() != 10 || !digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(year)}, std::chrono::month{month},
                                        std::chrono::day{day}};
  // The digits alone would let 2025-02-30 through; ok() checks the day against its month and year.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::string now_iso() {
  auto since_epoch = support::clock::now().time_since_epoch();
  // floor, unlike a truncating cast, keeps the remainder between 0 and 999999999 even before 1970,
  // so it fits the unsigned nanos.
  auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count();
  return format_iso(secs.count(), static_cast<std::uint32_t>(nanos));
}

}  // namespace vellano::db
