// Finding the job a customer means from free Turkish text: a date, a venue and names are
// pulled out of the message, every job of the register is scored against them, and the
// candidates come back best first.
//
// The text functions are pure, keep no state, accept any text (the empty one included),
// never throw and may run on any thread. Lower-casing here is the plain Unicode (root
// locale) mapping: "I" becomes "i", "İ" becomes "i" followed by U+0307. Lengths are UTF-8
// byte lengths; "words" are maximal runs of non-white-space characters.
//
// The two search functions read the job list through wedding::repository::list_weddings
// on the caller's connection, which the caller holds locked (db::DbGuard); they throw the
// repository's error unchanged and never return a partial result.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/models.h"

namespace vellano::wedding::search {

// What parse_customer_message pulls out of one message.
struct ParsedMessage {
  // The whole trimmed message, present when it holds a date (extract_date_raw).
  std::optional<std::string> date_raw;
  // normalize_date of the trimmed message; present exactly when date_raw is.
  std::optional<std::string> date;
  std::optional<std::string> venue;
  std::optional<std::string> names;
};

// Turns a Turkish month-name date («15 Haziran 2025», «15-haziran-2025») or a numeric date
// ("%Y-%m-%d", "%d.%m.%Y", "%d/%m/%Y", "%d-%m-%Y", real calendar dates only) into
// "%Y-%m-%d". A month name counts only where no letter precedes it. A month date without a
// year from 2020 to 2035 takes the current UTC year; month-name dates are not checked
// against the calendar. No date found: the trimmed input. Never fails.
std::string normalize_date(std::string_view text);

// Whether a text (expected already lower-cased) holds a date: a month name not preceded by
// a letter, or ".", "/" or "-", or, in a text of at most three words, two separate runs of
// ASCII digits («15 06»).
bool extract_date_raw(std::string_view lower_text);

// Whether the text is nothing but a date: extract_date_raw holds for its lower-cased form
// and remove_date_tokens of the text as given leaves less than 3 bytes.
bool is_date_like(std::string_view text);

// The text without month names (the lower-case and the capitalised forms, case-sensitive,
// only where no letter precedes them) and without words of one, two or exactly four ASCII
// digits; the remaining words joined by single spaces and trimmed.
std::string remove_date_tokens(std::string_view text);

// Pulls the date, the venue and the names out of one customer message.
ParsedMessage parse_customer_message(std::string_view text);

// 40 for equal texts; for two "Y-M-D" texts with equal months 35 (same day) or 20 (another
// day); otherwise 20 when either text contains the other, else 0. A text shorter than 3
// bytes after trimming (an empty job date, a lone "-") takes no part in that containment.
double score_date_match(std::string_view job_date, std::string_view date);

// 20 when the lower-cased hall and text are equal, 15 when either contains the other, else
// 0. A hall shorter than 3 bytes after trimming, or a blank text, never matches: 0.
double score_hall_match(std::string_view hall, std::string_view text);

// The match score of one job against the given date, venue and names texts (a text that is
// absent or blank takes no part). Job fields shorter than 3 bytes after trimming take no
// part in any substring match; a word repeated in the venue text counts once.
double score_wedding(const db::models::Wedding& wedding, const std::optional<std::string>& date,
                     const std::optional<std::string>& venue,
                     const std::optional<std::string>& names);

// Scores every job (list_weddings, newest date first) and returns those scoring at least
// 25, highest first; equal scores keep the job-list order. Throws the repository's error.
// Expects the caller to hold the database mutex.
std::vector<db::models::WeddingSearchResult> search_weddings(
    db::Connection& conn, const std::optional<std::string>& date,
    const std::optional<std::string>& venue, const std::optional<std::string>& names);

// Parses the message and runs search_weddings; when that finds nothing, falls back to the
// message's date alone (exact date or same day and month), then to a free-text match of
// venues and names inside a message of two or more words. At most three reads of the job
// list. Throws the repository's error. Expects the caller to hold the database mutex.
std::vector<db::models::WeddingSearchResult> search_weddings_from_message(db::Connection& conn,
                                                                          std::string_view message);

}  // namespace vellano::wedding::search
