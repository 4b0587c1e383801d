// Reading a job's date, title and person names from the name of its media folder.
//
// Two readings: the full grammar (parse_folder_name) for the "wedding" preset, and the
// plain reading (parse_folder_name_plain) for every other preset. A date that is not a
// real calendar date ("2024_02_31", "31 Şubat 2024") is no date: the form that found it
// still gives the title and names, but the result's date is absent.
//
// Everything here is a pure text function and never throws, except folder_modified_date
// and the plain reading, which read the folder's metadata and so must not be called
// while the calling thread holds the database mutex.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "turkish/dates.h"

namespace vellano::scanner::auto_import {

// What a folder name says.
struct ParsedFolder {
  std::optional<std::string> date;  // "%Y-%m-%d"; absent when the name's date is not real
  std::string title;                // "Düğün" when the name gives none
  std::optional<std::string> bride;  // the first person named
  std::optional<std::string> groom;  // the second person named
};

// A leading year_month_day prefix and the text after it.
struct DatePrefix {
  std::optional<std::string> date;  // absent when the prefix is no real calendar date
  std::string rest;
};

// The title given when a name holds none.
inline constexpr std::string_view kDefaultTitle = "Düğün";

// The calendar check shared with the other date readers (turkish/dates.h).
using turkish::is_calendar_date;

// The full grammar: the underscore prefix, the month-name form, the ISO form, the dotted,
// dashed and underscored numeric forms, a leading day-first date followed by any text
// ("20.09.2025 Feriye - Selin & Burak"), and finally a date found anywhere by
// wedding::search::normalize_date. None when no form reads the name.
std::optional<ParsedFolder> parse_folder_name(std::string_view name);

// The plain reading: a leading date (parse_leading_date) gives the date and the rest the
// title; otherwise the date comes from date_from_folder_hint, the folder's modification
// date, or today's local date, and the whole name is the title. Never has names. None
// only for an empty or ignored name. Reads the folder's metadata: no database mutex.
std::optional<ParsedFolder> parse_folder_name_plain(const std::string& folder_path,
                                                    std::string_view name);

// "YYYY_MM_DD" at the start of the trimmed name (years 2000 to ten years after the
// current one, months 1-12, days 1-31)
// and the trimmed rest, with one leading "_", "-", " " or "." removed.
std::optional<DatePrefix> parse_yyyy_mm_dd_prefix(std::string_view name);

// A leading date of either form: the year_month_day prefix above, else a day-first date
// "DD.MM.YYYY" (or with "-" or "_", day and month of one or two digits, the same
// separator twice, no digit after the year) at the start of the trimmed name. The rest is
// trimmed, with one leading "_", "-", " " or "." removed. The date is absent when the
// numbers name no real day.
std::optional<DatePrefix> parse_leading_date(std::string_view name);

// Title and names from the text that followed a date (pieces split at "-", "_" and "|",
// or two names joined by "&"; two pieces whose second joins two names by "&" give the
// title and both names).
ParsedFolder parse_remaining(std::optional<std::string> date, std::string_view rest);

// A real "%Y-%m-%d" date found anywhere in the name by wedding::search::normalize_date.
std::optional<std::string> date_from_folder_hint(std::string_view name);

// The folder's modification time as a local date "%Y-%m-%d"; none when it cannot be read.
// Reads the disk: no database mutex.
std::optional<std::string> folder_modified_date(const std::string& folder_path);

// True for names never imported: a leading ".", or (any letter case) ".git", "__macosx",
// "thumbs.db", "node_modules".
bool is_ignored_folder_name(std::string_view name);

}  // namespace vellano::scanner::auto_import
