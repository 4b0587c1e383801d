// Whether a customer's words identify the conversation's job firmly enough for a download
// link to go out: which details the text lacks, whether a search score is backed by enough
// detail, and the final verdict for one conversation.
//
// analyze_search_gaps and is_strong_enough_match are pure and may run on any thread that
// does not hold the database mutex (they parse the text).
// check_delivery_gate judges a job list the caller read (under the database mutex, which
// it must release first: the text is parsed). None of them throws.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "wedding/records.h"
#include "wedding/search.h"

namespace vellano::wedding::gate {

// The scores and sizes the gate decides by.
// The lead the best job needs over the second to be taken alone (exactly this is clear);
// the conversation engine holds its search hits to the same lead.
inline constexpr double kClearMarginPoints = search::kClearLeadPoints;
inline constexpr double kAllowedScore = 55;       // the least score a delivery goes out on
inline constexpr double kWeakestFirmScore = 50;   // below this a match is never firm
inline constexpr double kFirmWithSomeDetailScore = 60;  // firm with a date and a venue or names
inline constexpr double kAlwaysFirmScore = 70;    // firm whatever the text says
inline constexpr size_t kMinVenueBytes = 3;       // a shorter venue text is a missing venue
// A text this long needs no parsed names, from a sender who is one of the job's own
// addresses or numbers (see gaps_for_job).
inline constexpr size_t kNamesOptionalFromWords = 5;

// Which of date, venue and names a text lacks.
struct SearchGaps {
  bool missing_date = false;
  bool missing_venue = false;
  bool missing_names = false;

  bool any() const { return missing_date || missing_venue || missing_names; }
  bool operator==(const SearchGaps&) const = default;
};

// Whether the normalised workspace preset asks for names: all but the architecture and
// real-estate presets.
bool preset_asks_for_names(std::string_view preset);

// Whether the gaps leave out a detail the normalised workspace preset asks for: the
// architecture and real-estate presets ask for a date and a venue only, the others for
// names too. Pure.
bool lacks_required_details(const SearchGaps& gaps, std::string_view preset);

// The verdict of check_delivery_gate. `gaps` is meaningful only for MissingDetails and
// `score` only for WeakMatch.
struct DeliveryGate {
  enum class Kind {
    MissingDetails,  // the text lacks what the workspace preset requires
    NoMatch,         // no job found
    Ambiguous,       // the two best jobs score less than kClearMarginPoints apart
    OtherWedding,    // the best job is not the conversation's job
    WeakMatch,       // the right job, but not firmly enough
    Allowed,         // the delivery may go out
  };

  Kind kind = Kind::NoMatch;
  SearchGaps gaps;
  double score = 0.0;

  static DeliveryGate missing_details(SearchGaps g) { return {Kind::MissingDetails, g, 0.0}; }
  static DeliveryGate no_match() { return {Kind::NoMatch, {}, 0.0}; }
  static DeliveryGate ambiguous() { return {Kind::Ambiguous, {}, 0.0}; }
  static DeliveryGate other_wedding() { return {Kind::OtherWedding, {}, 0.0}; }
  static DeliveryGate weak_match(double s) { return {Kind::WeakMatch, {}, s}; }
  static DeliveryGate allowed() { return {Kind::Allowed, {}, 0.0}; }
};

// Which details the text lacks: no date; no venue of at least kMinVenueBytes; no names with
// a word of at least 2 bytes in a text of fewer than kNamesOptionalFromWords words.
SearchGaps analyze_search_gaps(std::string_view text);

// The gaps the text shows when it is not judged against any job, for a sender who has not
// named a couple: as analyze_search_gaps, but a text without parsed names lacks them
// however long it is. They depend on the text alone, so the question they ask tells
// nothing of the register.
SearchGaps text_gaps_without_names(std::string_view text);

// The gaps of a text against the job it found (search::job_fit), under the normalised
// workspace preset, for a sender who is (`on_record`) or is not one of the job's own
// addresses or numbers:
// - the date of a job with one is given exactly when the text gives its day and month
//   (and no other year: see search::job_fit);
// - under a preset that asks for names, the venue is given when the text names the job's
//   (all its words, its short form or its hall), else as analyze_search_gaps reads the
//   text; under the architecture and real-estate presets only the job's whole venue (its
//   name or its address) gives the venue, a short form does not;
// - the names are given when the text names the bride or the groom of this job. A sender
//   not on record gives them in no other way, however long the text. For a sender on
//   record they are otherwise read as analyze_search_gaps reads them, except beside a
//   venue named only by its short form, which needs a name of the couple.
SearchGaps gaps_for_job(std::string_view text, const Wedding& job, std::string_view preset, bool on_record);

// Whether the text names the bride or the groom of the job (search::job_fit).
bool names_couple_of(std::string_view text, const Wedding& job);

// Whether a search score is backed by enough detail in the longer of the customer's
// current message and the whole search text: below kWeakestFirmScore never,
// kAlwaysFirmScore or more always, between them only when date, venue and names (as
// parsed) say enough (from kFirmWithSomeDetailScore a date and one of the other two).
bool is_strong_enough_match(std::string_view current_message, std::string_view search_text,
                            double score);

// The verdict for one conversation whose job is `wedding_id`: searches the jobs with
// search_jobs_from_message, checks the details the workspace preset requires (the gaps
// for the best job, gaps_for_job, with `on_record` telling whether the conversation's
// sender is one of the addresses or numbers of the job `wedding_id`; without a job
// found, the text's own), and allows the delivery only for a clear, firm match on that
// job. Jobs that could not be read (none) read as NoMatch.
DeliveryGate check_delivery_gate(const std::optional<std::vector<Wedding>>& jobs,
                                 std::string_view workspace_preset, std::string_view search_text,
                                 std::string_view wedding_id, bool on_record);

// The same over the job list read on the given connection, for a connection no other
// thread shares (tests); a list that cannot be read reads as NoMatch.
DeliveryGate check_delivery_gate(db::Connection& conn, std::string_view workspace_preset,
                                 std::string_view search_text, std::string_view wedding_id, bool on_record);

}  // namespace vellano::wedding::gate
