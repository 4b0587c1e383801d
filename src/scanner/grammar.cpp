/*
 * Turns a folder name into a date, a title and the names of a couple. parse_folder_name tries a
 * fixed sequence of date forms and the first match wins; a name in none of them gives no result.
 * Most forms pass the text after the date to parse_remaining, which splits it into title, bride
 * and groom, while the month-name form assigns its words itself. parse_folder_name_plain instead
 * keeps the remaining text whole as the title and, when the name shows no date, takes one from the
 * folder's modification time or the current day.
 */
#include "scanner/grammar.h"

#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "platform/fs.h"
#include "support/clock.h"
#include "turkish/text.h"
#include "wedding/search.h"

namespace vellano::scanner::auto_import {

namespace {

// Digits only, one optional leading "+", value within 32 bits; anything else is no number.
std::optional<unsigned> read_number(std::string_view s) {
  // "+7" reads as 7, while a lone "+" is left empty and is no number.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Tested after every digit, so v is within 32 bits before the next multiplication and the
    // 64-bit value cannot overflow, however long the text.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<unsigned>(v);
}

std::optional<unsigned> read_in_range(std::string_view s, unsigned lo, unsigned hi) {
  auto v = read_number(s);
  if (!v || *v < lo || *v > hi) return std::nullopt;
  return v;
}

// A job year: a number from 2000 to ten years after the current year.
std::optional<unsigned> read_year(std::string_view s) {
  return read_in_range(s, static_cast<unsigned>(support::clock::kEarliestJobYear),
                       static_cast<unsigned>(support::clock::latest_job_year()));
}

// The date text of three numbers, or none when they name no real day.
std::optional<std::string> build_date(unsigned y, unsigned m, unsigned d) {
  if (!is_calendar_date(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d))) {
    return std::nullopt;
  }
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Ten ASCII bytes "DDDD-DD-DD" naming a real day.
bool is_iso_date(std::string_view s) {
  // The length is tested first, which makes the fixed positions read below valid.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!is_digit(s[i])) return false;
  }
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  // The shape alone is not enough: "2025-02-30" passes the digit test and is refused here.
  return is_calendar_date(num(0, 4), num(5, 2), num(8, 2));
}

std::string trim(std::string_view s) { return std::string(turkish::trim_unicode_space(s)); }

std::vector<std::string> split_any(std::string_view s, std::string_view seps) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Runs one step past the end so that the last piece is stored too. Empty pieces are kept: "a--b"
  // split at "-" gives "a", "" and "b", and an empty text gives one empty piece.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || seps.find(s[i]) != std::string_view::npos) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Pieces split at any of the separators, each trimmed, empty ones dropped.
std::vector<std::string> trimmed_pieces(std::string_view s, std::string_view seps) {
  std::vector<std::string> out;
  for (auto& piece : split_any(s, seps)) {
    std::string t = trim(piece);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::size_t from, std::string_view sep) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += sep;
    out += parts[i];
  }
  return out;
}

// The parts of a text split at "&", each trimmed and title-cased, empty ones dropped.
std::vector<std::string> joined_names(std::string_view text) {
  std::vector<std::string> names;
  // A text without "&" gives an empty list rather than one name, so a caller can tell a couple
  // from a single name.
  if (text.find('&') == std::string_view::npos) return names;
  for (auto& part : split_any(text, "&")) {
    std::string n = turkish::title_case_word(trim(part));
    if (!n.empty()) names.push_back(std::move(n));
  }
  return names;
}

std::optional<ParsedFolder> month_name_form(std::string_view t) {
  // A dot is no separator here, so "20.09.2025" stays one piece and falls through to the later
  // forms. Spaces, hyphens and underscores may be mixed.
  auto pieces = trimmed_pieces(t, " -_");
  if (pieces.size() < 3) return std::nullopt;
  auto day = read_in_range(pieces[0], 1, 31);
  if (!day) return std::nullopt;
  std::string month_word = turkish::unicode_lowercase(pieces[1]);
  int month = 0;
  for (const turkish::MonthName& name : turkish::kMonthNames) {
    if (month_word == name.form) {
      month = name.month;
      break;
    }
  }
  if (month == 0) return std::nullopt;
  auto year = read_year(pieces[2]);
  if (!year) return std::nullopt;

  std::vector<std::string> rest;
  for (std::size_t i = 3; i < pieces.size(); ++i) rest.push_back(turkish::title_case_word(pieces[i]));
  ParsedFolder out;
  out.date = build_date(*year, static_cast<unsigned>(month), *day);
  // The count of words after the year decides their roles. One word is both title and groom, two
  // together form the groom. From three on, "Selin Burak Feriye Sahil" gives bride "Selin", groom
  // "Burak" and title "Feriye Sahil".
  switch (rest.size()) {
    case 0:
      out.title = std::string(kDefaultTitle);
      break;
    case 1:
      out.title = rest[0];
      out.groom = rest[0];
      break;
    case 2:
      out.title = std::string(kDefaultTitle);
      out.groom = rest[0] + " " + rest[1];
      break;
    default:
      out.bride = rest[0];
      out.groom = rest[1];
      out.title = join(rest, 2, " ");
      break;
  }
  return out;
}

std::optional<ParsedFolder> iso_form(std::string_view t) {
  if (t.size() < 10 || !is_iso_date(t.substr(0, 10))) return std::nullopt;
  // The rest is passed with its leading separators, which parse_remaining strips.
  return parse_remaining(std::string(t.substr(0, 10)), t.substr(10));
}

std::optional<ParsedFolder> separated_form(std::string_view t) {
  // One separator must divide the day, month and year. "20-09-2025-Feriye-Selin-Burak" splits at
  // "-" and the pieces after the year are joined again, so parse_remaining receives
  // "Feriye-Selin-Burak".
  for (std::string_view sep : {".", "-", "_"}) {
    auto pieces = split_any(t, sep);
    if (pieces.size() < 3) continue;
    auto day = read_in_range(pieces[0], 1, 31);
    auto month = read_in_range(pieces[1], 1, 12);
    auto year = read_year(pieces[2]);
    // The third piece has to be the year alone. "20.09.2025 Feriye" fails because that piece is
    // "2025 Feriye"; parse_folder_name leaves such names to day_first_prefix.
    if (!day || !month || !year) continue;
    return parse_remaining(build_date(*year, *month, *day), join(pieces, 3, sep));
  }
  return std::nullopt;
}

// A day-first date at the very start of the trimmed name, written the Turkish way
// ("20.09.2025", "20-09-2025", "20_09_2025": one or two digits for the day and the month,
// four for the year, the same separator twice), ended by the name's end or a character
// that is no digit. The rest is the text after the year.
std::optional<DatePrefix> day_first_prefix(std::string_view t) {
  auto digits_at = [&](std::size_t at) {
    std::size_t n = 0;
    while (at + n < t.size() && is_digit(t[at + n])) ++n;
    return n;
  };
  const std::size_t day_len = digits_at(0);
  // Refusing a name that ends with the day keeps the read of t[day_len] in range; the month test
  // below does the same for the second separator.
  if (day_len < 1 || day_len > 2 || day_len >= t.size()) return std::nullopt;
  const char sep = t[day_len];
  if (sep != '.' && sep != '-' && sep != '_') return std::nullopt;
  const std::size_t month_at = day_len + 1;
  const std::size_t month_len = digits_at(month_at);
  if (month_len < 1 || month_len > 2 || month_at + month_len >= t.size() || t[month_at + month_len] != sep) {
    return std::nullopt;
  }
  const std::size_t year_at = month_at + month_len + 1;
  // Counts the whole run of digits, so "20.09.20255" is refused instead of being read as 2025 with
  // a stray 5.
  if (digits_at(year_at) != 4) return std::nullopt;
  auto day = read_in_range(t.substr(0, day_len), 1, 31);
  auto month = read_in_range(t.substr(month_at, month_len), 1, 12);
  auto year = read_year(t.substr(year_at, 4));
  if (!day || !month || !year) return std::nullopt;
  // For "5.9.2025 Feriye" the month starts at 2, the year at 4 and the rest is " Feriye" from 8.
  // The ranges let 31.02 through; build_date then gives no date, but the prefix still counts as
  // found.
  return DatePrefix{build_date(*year, *month, *day), std::string(t.substr(year_at + 4))};
}

std::string today_local() {
  std::time_t now = std::time(nullptr);
  // The day is that of the local time zone. tm_year counts from 1900 and tm_mon from 0, hence the
  // additions.
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

std::optional<DatePrefix> parse_yyyy_mm_dd_prefix(std::string_view name) {
  std::string t = trim(name);
  // The length test comes first so that positions 4 and 7 exist. Only underscores match; a
  // hyphenated date is left to iso_form.
  if (t.size() < 10 || t[4] != '_' || t[7] != '_') return std::nullopt;
  auto year = read_year(std::string_view(t).substr(0, 4));
  auto month = read_in_range(std::string_view(t).substr(5, 2), 1, 12);
  auto day = read_in_range(std::string_view(t).substr(8, 2), 1, 31);
  if (!year || !month || !day) return std::nullopt;
  std::string rest = trim(std::string_view(t).substr(10));
  // One separator is removed, with the spaces around it: "2025_09_20 - Selin" leaves "- Selin" and
  // then "Selin". Of a doubled separator the second stays in the rest.
  if (!rest.empty() && (rest[0] == '_' || rest[0] == '-' || rest[0] == ' ' || rest[0] == '.')) {
    rest = trim(std::string_view(rest).substr(1));
  }
  return DatePrefix{build_date(*year, *month, *day), std::move(rest)};
}

std::optional<DatePrefix> parse_leading_date(std::string_view name) {
  if (auto p = parse_yyyy_mm_dd_prefix(name)) return p;
  const std::string t = trim(name);
  auto p = day_first_prefix(t);
  if (!p) return std::nullopt;
  // day_first_prefix returns the rest untrimmed, so it gets the same clean-up as the year-first
  // form and callers see one kind of rest.
  std::string rest = trim(p->rest);
  if (!rest.empty() && (rest[0] == '_' || rest[0] == '-' || rest[0] == ' ' || rest[0] == '.')) {
    rest = trim(std::string_view(rest).substr(1));
  }
  p->rest = std::move(rest);
  return p;
}

ParsedFolder parse_remaining(std::optional<std::string> date, std::string_view rest) {
  ParsedFolder out;
  out.date = std::move(date);
  std::size_t skip = 0;
  // Strips a whole run of separators, in any mix, unlike the prefix parsers, which remove one.
  while (skip < rest.size() &&
         (rest[skip] == ' ' || rest[skip] == '-' || rest[skip] == '.' || rest[skip] == '_')) {
    ++skip;
  }
  std::string cleaned = trim(rest.substr(skip));
  if (cleaned.empty()) {
    out.title = std::string(kDefaultTitle);
    return out;
  }
  // The untouched pieces are kept beside the title-cased ones because joined_names has to split a
  // couple first and then title-case each name.
  const std::vector<std::string> raw_pieces = trimmed_pieces(cleaned, "-_|");
  std::vector<std::string> pieces;
  for (const auto& p : raw_pieces) pieces.push_back(turkish::title_case_word(p));
  // The order is title, bride, groom, and further pieces are dropped: "Feriye-Selin-Burak-Album"
  // loses "Album".
  if (pieces.size() >= 3) {
    out.title = pieces[0];
    out.bride = pieces[1];
    out.groom = pieces[2];
  } else if (pieces.size() == 2) {
    out.title = pieces[0];
    const auto names = joined_names(raw_pieces[1]);
    if (names.size() >= 2) {
      // "Feriye - Selin & Burak": the couple written as one piece.
      out.bride = names[0];
      out.groom = names[1];
    } else {
      // A second piece without a couple is stored as the bride, and the groom stays unset.
      out.bride = pieces[1];
    }
  } else if (cleaned.find('&') != std::string::npos) {
    // "Selin & Burak" fills both names under the default title; "Selin &" yields one name and sets
    // only the bride.
    const auto names = joined_names(cleaned);
    out.title = std::string(kDefaultTitle);
    if (!names.empty()) out.bride = names[0];
    if (names.size() > 1) out.groom = names[1];
  } else {
    out.title = turkish::title_case_words(cleaned);
  }
  return out;
}

std::optional<std::string> date_from_folder_hint(std::string_view name) {
  std::string d = wedding::search::normalize_date(name);
  // The normalised text counts only if it begins with a real day in ISO form; whatever follows the
  // ten bytes is cut off.
  if (d.size() < 10 || !is_iso_date(std::string_view(d).substr(0, 10))) return std::nullopt;
  return d.substr(0, 10);
}

std::optional<ParsedFolder> parse_folder_name(std::string_view name) {
  std::string t = trim(name);
  if (auto prefix = parse_yyyy_mm_dd_prefix(t)) return parse_remaining(prefix->date, prefix->rest);
  if (auto r = month_name_form(t)) return r;
  if (auto r = iso_form(t)) return r;
  if (auto r = separated_form(t)) return r;
  if (auto p = day_first_prefix(t)) return parse_remaining(p->date, p->rest);
  // The hint gives a date but not where it stood in the name, so no rest can be passed on and the
  // title becomes the default.
  if (auto d = date_from_folder_hint(t)) return parse_remaining(*d, "");
  return std::nullopt;
}

std::optional<std::string> folder_modified_date(const std::string& folder_path) {
  auto meta = platform::fs::stat_path(folder_path);
  if (!meta) return std::nullopt;
  // None is returned both for a folder that cannot be examined and for a time that cannot be
  // converted, so the caller can move to its next source.
  std::time_t secs = meta->mtime.tv_sec;
  std::tm tm{};
  if (!localtime_r(&secs, &tm)) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::optional<ParsedFolder> parse_folder_name_plain(const std::string& folder_path,
                                                    std::string_view name) {
  std::string t = trim(name);
  // Tested on the trimmed name and before the folder is looked at on disk.
  if (t.empty() || is_ignored_folder_name(t)) return std::nullopt;
  ParsedFolder out;
  std::string title_text;
  if (auto prefix = parse_leading_date(t)) {
    out.date = prefix->date;
    // A name that is nothing but a date keeps that text as its title, so the title is not left
    // empty.
    title_text = prefix->rest.empty() ? t : prefix->rest;
  } else {
    // Sources go from most to least specific: a date found in the name, the folder's modification
    // day, then today, which needs no folder to be readable.
    out.date = date_from_folder_hint(t);
    if (!out.date) out.date = folder_modified_date(folder_path);
    if (!out.date) out.date = today_local();
    title_text = t;
  }
  out.title = turkish::title_case_words(title_text);
  return out;
}

bool is_ignored_folder_name(std::string_view name) {
  // Expects a trimmed name, since a space in front would hide the dot.
  if (!name.empty() && name.front() == '.') return true;
  // Lowercasing first makes the list match any casing, such as "__MACOSX" or "Thumbs.db".
  std::string lower = turkish::unicode_lowercase(name);
  return lower == ".git" || lower == "__macosx" || lower == "thumbs.db" || lower == "node_modules";
}

}  // namespace vellano::scanner::auto_import
