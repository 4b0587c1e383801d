// Finding the job a customer means from free Turkish text: a date, a venue and names are
// pulled out of the message, every job of the register is scored against them, and the
// candidates come back best first.
//
// The text functions are pure, keep no state, accept any text (the empty one included),
// never throw and may run on any thread; parse_customer_message (and what calls it) never
// under the database mutex. Lower-casing here is the plain Unicode (root
// locale) mapping: "I" becomes "i", "İ" becomes "i" followed by U+0307. Lengths are UTF-8
// byte lengths; "words" are maximal runs of non-white-space characters.
//
// The functions taking a connection read the job list through
// wedding::repository::list_weddings on the caller's connection, which the caller holds
// locked (db::DbGuard); they throw the repository's error unchanged and never return a
// partial result. The message's own work (its date, lower-cased texts and distinct words)
// is done once per call, not per job, and costs time linear in the message's length.
// What the search of a message derives from the register alone (the words of the venues,
// halls and names, which venue words are short forms, the couples' given names) is kept
// from one search to the next until a job list with other venue, hall or name fields is
// searched; it is shared safely between threads.
//
// Month names are found in lower-cased text with "ı", "i" and a dotted capital's
// "i" + U+0307 taken as one letter, so «HAZİRAN» and «HAZIRAN» both read as June.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "wedding/records.h"

namespace vellano::wedding::search {

// The points of a match and the scores a job must reach; every score is a sum of these.
inline constexpr double kSameDatePoints = 40;        // the same "Y-M-D" text
inline constexpr double kSameDayOtherYearPoints = 35;  // same month and day, another year
inline constexpr double kSameMonthPoints = 20;       // same month, another day; or containment
inline constexpr double kVenuePoints = 30;           // one venue text contains the other
inline constexpr double kVenueWordPoints = 10;       // per distinct venue word in the job's venue
inline constexpr double kHallEqualPoints = 20;       // hall equal to the text
inline constexpr double kHallContainedPoints = 15;   // hall and text, one inside the other
inline constexpr double kNamePoints = 15;            // the bride's, or the groom's, name found
inline constexpr double kSearchThreshold = 25;       // kept by search_weddings and the date fallback
inline constexpr double kFreeTextVenuePoints = 30;      // the job's whole venue inside the message
inline constexpr double kFreeTextVenueWordPoints = 15;  // else one long venue word inside it
inline constexpr double kFreeTextNamePoints = 20;       // per name of the job inside the message
inline constexpr double kFreeTextThreshold = 35;        // kept by the free-text fallback
// The search of a customer's message (search_jobs_from_message) scores by words:
inline constexpr double kVenuePartPoints = 10;     // per word of the job's venue that others share
inline constexpr double kVenuePartCap = 20;        // those words together, below a named venue
inline constexpr double kHallFoundPoints = 15;     // every word of the job's hall named
// The lead over the second job that takes the best one alone (exactly this is clear).
inline constexpr double kClearLeadPoints = 25;

// Job fields and search texts shorter than this many bytes (after trimming) take no part in
// a substring match: an empty or two-letter field is contained in nearly every message.
inline constexpr size_t kMinMatchBytes = 3;
// The bytes of one message the search reads: the details a customer gives stand at the top
// of a mail, and whatever follows (signatures, quoted mails) only slows the search down.
inline constexpr size_t kSearchedBytesPerMessage = 4096;
// A venue word of the message counts only from this many bytes on.
inline constexpr size_t kVenueWordBytes = 3;
// A venue word of the job counts in the free-text fallback only from this many bytes on.
inline constexpr size_t kFreeTextVenueWordBytes = 6;

// A day and month a customer names, with the year when the message gives one; `day` is 0
// for a month named without a day («Haziran 2025»).
struct MessageDate {
  int day = 0;
  int month = 0;
  std::optional<int> year;
  bool operator==(const MessageDate&) const = default;
};

// The date of a message as people write it: a month name with the day before or after it
// and the year after them («14 Haziran», «14 Haziran'daki», «haziranın 14'ü 2026»), else a
// numeric date between non-digits ("14/06", "14.06", "14-06", "14.06.2026", "14/06/26",
// "2026-06-14"; a real day of the calendar), else a month name without a day. A year
// is read only when the message writes one: a date without a year has none. Month
// names and their suffixes are read as match_words gives them, so «HAZİRAN», «Haziran'da»
// and «haziranda» are June, «çekim» is not October. A size or a duration (a number with a
// unit after it: "2.5 GB", "2,5 MB", "15 dk", "1.5 saat"), a percentage ("%20") and a time
// after "saat" ("saat 10.05") are no day and month; a day before "saat" and a time is a
// day («Haziran 14 saat 19:00» is 14 June). Pure.
std::optional<MessageDate> find_message_date(std::string_view text);

// How one job fits a message, part by part; the search score of the job is the sum.
struct JobFit {
  // kSameDatePoints for the job's day and month when the message gives no year, or its
  // whole date when it does; kSameMonthPoints for another day of the month; nothing for
  // a date of another year than the one written («12 Nisan 2027» is no date of a job on
  // 2025-04-12).
  double date = 0;
  // kVenuePoints when the message names the job's venue: all its words, or one of them that
  // no other venue of the register has and that tells the place; else kVenuePartPoints per
  // telling word named, at most kVenuePartCap. A word tells the place unless it is a kind
  // of place ("otel", "salon", "kır", "bahçe", "düğün", "köşk"...), an everyday word
  // ("tarihi", "güzel", "beyaz", "bey"...) or a given name (a common one, or one of the
  // register's couples): a customer writes those in their own sense. A venue with no
  // telling word counts only where all its words stand together in the message.
  double venue = 0;
  // kHallFoundPoints when every word of the job's hall is named; a hall with no telling
  // word only beside its venue.
  double hall = 0;
  double bride = 0;  // kNamePoints when the bride's name is a word of the message (see job_fit)
  double groom = 0;  // likewise the groom's
  // The venue's points come from one word of its name standing for the place (its short
  // form), not from its whole name.
  bool venue_by_short_form = false;
  // The message writes a year (with its date) that is not the year of the job's date: it
  // is not about this job, whatever else fits.
  bool other_year = false;
  double total() const { return date + venue + hall + bride + groom; }
  bool names() const { return bride > 0 || groom > 0; }
  // Every part at least the other's, and one more: the other job is no real look-alike.
  bool dominates(const JobFit& other) const;
};

// How the job fits the message, judged without the rest of the register (any telling
// word of the job's venue counts as its short form, the couples' names aside). A name counts where it
// stands as a word of the message, in any case, with or without Turkish letters, alone,
// after an apostrophe, or with one of a fixed list of Turkish endings («Ayşenin»,
// «Mehmetle»; "Can" is not «Canan», "Ece" not «Ecem»); a name the message contradicts
// («gelin Zeynep» for the bride Ayşe) does not count. A name with a title right after it
// («Ali Bey», «Ayşe Hanım'a», «Mehmet Beyin», «Hanımefendi») is someone the customer
// speaks of: it neither counts nor contradicts. Pure; parses the message.
JobFit job_fit(const wedding::Wedding& job, std::string_view message);

// What parse_customer_message pulls out of one message.
struct ParsedMessage {
  // The whole trimmed message, present when it holds a date (extract_date_raw).
  std::optional<std::string> date_raw;
  // Present exactly when date_raw is: normalize_date of the trimmed message, its sizes,
  // durations, percentages and times left out (as find_message_date does); when that finds
  // no date, the first numeric date inside the message (see parse_customer_message); when
  // there is none either, the trimmed message.
  std::optional<std::string> date;
  std::optional<std::string> venue;
  std::optional<std::string> names;
};

// Turns a Turkish month-name date («15 Haziran 2025», «15-haziran-2025», «5 HAZİRAN 2025»)
// or a numeric date ("%Y-%m-%d", "%d.%m.%Y", "%d/%m/%Y", "%d-%m-%Y" over the whole trimmed
// text, real calendar dates only) into "%Y-%m-%d". A month name counts only where no letter
// precedes it. A month date without a year from 2000 to ten years after the current one (the
// clock of support/clock.h) takes the current UTC year;
// month-name dates are not checked against the calendar. No date found: the trimmed input.
// Never fails.
std::string normalize_date(std::string_view text);

// Whether a text (expected already lower-cased) holds a date: a month name not preceded by
// a letter; or an ASCII digit together with ".", "/" or "-"; or, in a text of at most three
// words, two separate runs of ASCII digits («15 06»). Punctuation alone is no date.
bool extract_date_raw(std::string_view lower_text);

// Whether the text is nothing but a date: extract_date_raw holds for its lower-cased form
// and remove_date_tokens of the text as given leaves less than 3 bytes.
bool is_date_like(std::string_view text);

// The text without month names (the lower-case and the capitalised forms, case-sensitive,
// only where no letter precedes them) and without words of one, two or exactly four ASCII
// digits; the remaining words joined by single spaces and trimmed.
std::string remove_date_tokens(std::string_view text);

// The part of one message the search reads: the whole message up to
// kSearchedBytesPerMessage bytes; a longer one is cut before the word that crosses that
// size (or, when no word ends before it, at the start of the character there). A view
// into `message`.
std::string_view searched_part(std::string_view message);

// Pulls the date, the venue and the names out of one customer message. Linear in the
// message's length; test builds abort when it runs under the database mutex. When the message
// holds a date but normalize_date of the whole message finds none, the date is the first
// of the four numeric forms found inside it between non-digits («15.06.2025 tarihli
// düğünümüz» gives 2025-06-15).
ParsedMessage parse_customer_message(std::string_view text);

// kSameDatePoints for equal texts; for two "Y-M-D" texts with equal months
// kSameDayOtherYearPoints (same day) or kSameMonthPoints (another day); otherwise
// kSameMonthPoints when either text contains the other, else 0. A text shorter than
// kMinMatchBytes after trimming (an empty job date, a lone "-") takes no part in that
// containment.
double score_date_match(std::string_view job_date, std::string_view date);

// kHallEqualPoints when the lower-cased hall and text are equal, kHallContainedPoints when
// either contains the other, else 0. A hall shorter than kMinMatchBytes after trimming, or
// a blank text, never matches: 0.
double score_hall_match(std::string_view hall, std::string_view text);

// The match score of one job against the given date, venue and names texts (a text that is
// absent or blank takes no part): the date's points; unless the venue text is date-like,
// kVenuePoints when one venue contains the other, else kVenueWordPoints per distinct word of
// at least kVenueWordBytes found in the job's venue, plus the hall's points; unless the
// names text is date-like, kNamePoints per name of the job found in it, plus the hall's
// points. Job fields shorter than kMinMatchBytes after trimming take no part in any
// substring match.
double score_wedding(const wedding::Wedding& wedding, const std::optional<std::string>& date,
                     const std::optional<std::string>& venue,
                     const std::optional<std::string>& names);

// Scores every job (list_weddings, newest date first) and returns those scoring at least
// kSearchThreshold, highest first; equal scores keep the job-list order. Throws the
// repository's error. Expects the caller to hold the database mutex.
std::vector<wedding::WeddingSearchResult> search_weddings(
    db::Connection& conn, const std::optional<std::string>& date,
    const std::optional<std::string>& venue, const std::optional<std::string>& names);

// Scores the given jobs (expected in the job-list order, newest date first) by how they fit
// the message (JobFit, with the venues' short forms judged against these jobs), kept from
// kSearchThreshold, highest first, equal scores in list order. A job less than
// kClearLeadPoints behind the best that the best dominates part by part (every part it
// fits the best fits as well, and the best fits more) is no real look-alike and leaves
// the list, so the lead decides only between jobs that fit alike. When nothing is kept,
// falls back to the parsed date alone (score_date_match against parse_customer_message's
// date, kept from kSearchThreshold), then to a free-text match inside a message of two or
// more words (kFreeTextVenuePoints for the job's whole venue, else
// kFreeTextVenueWordPoints for its first word of at least kFreeTextVenueWordBytes found
// that is no everyday word or common given name, plus
// kFreeTextNamePoints per name; kept from kFreeTextThreshold). A job whose year differs
// from the one the message writes with its date is left out of all three. Reads no
// database; runs without the mutex.
std::vector<wedding::WeddingSearchResult> search_jobs_from_message(const std::vector<wedding::Wedding>& jobs,
                                                                   std::string_view message);

// search_jobs_from_message over the job list read once on the given connection. Throws the
// repository's error. It parses, so it must not run under the database mutex: it is for a
// connection no other thread shares (tests, benches); the engine reads the list under the
// mutex and searches with search_jobs_from_message after releasing it.
std::vector<wedding::WeddingSearchResult> search_weddings_from_message(db::Connection& conn,
                                                                       std::string_view message);

#ifdef VELLANO_TEST_BUILD
namespace testing {
// The longest text (in bytes) parse_customer_message was given since the last reset.
size_t longest_parsed();
void reset_longest_parsed();
}  // namespace testing
#endif

}  // namespace vellano::wedding::search
