#include "wedding/gate.h"

#include <algorithm>
#include <exception>

#include "branding/presets.h"
#include "turkish/text.h"
#include "wedding/records.h"
#include "wedding/repository.h"
#include "wedding/search.h"

namespace vellano::wedding::gate {
namespace {

std::string_view trim(std::string_view s) { return turkish::trim_unicode_space(s); }

bool has_date(const search::ParsedMessage& p) { return p.date_raw.has_value() || p.date.has_value(); }

bool venue_counts(const search::ParsedMessage& p) {
  if (!p.venue) return false;
  const std::string_view v = trim(*p.venue);
  return v.size() > 3 || turkish::split_words(v).size() > 1;
}

bool has_word_longer_than(std::string_view text, size_t bytes) {
  const auto words = turkish::split_words(text);
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return w.size() > bytes; });
}

// The text's own gaps; `names_by_length`: a text of kNamesOptionalFromWords words or more
// needs no parsed names.
SearchGaps text_gaps(std::string_view text, bool names_by_length) {
  const search::ParsedMessage p = search::parse_customer_message(text);
  SearchGaps gaps;
  gaps.missing_date = !has_date(p);
  gaps.missing_venue = !p.venue || trim(*p.venue).size() < kMinVenueBytes;
  if (p.names && has_word_longer_than(*p.names, 1)) {
    gaps.missing_names = false;
  } else {
    gaps.missing_names = !names_by_length || turkish::split_words(text).size() < kNamesOptionalFromWords;
  }
  return gaps;
}

// Whether the venue's name holds a word long enough to be matched at all.
bool venue_can_match(const Wedding& job) {
  const auto words = turkish::match_words(job.venue);
  return std::any_of(words.begin(), words.end(), [](const std::string& w) { return w.size() >= search::kMinMatchBytes; });
}

}  // namespace

SearchGaps analyze_search_gaps(std::string_view text) { return text_gaps(text, true); }

SearchGaps text_gaps_without_names(std::string_view text) { return text_gaps(text, false); }

bool names_couple_of(std::string_view text, const Wedding& job) { return search::job_fit(job, text).names(); }

SearchGaps gaps_for_job(std::string_view text, const Wedding& job, std::string_view preset, bool on_record) {
  SearchGaps gaps = analyze_search_gaps(text);
  const search::JobFit fit = search::job_fit(job, text);
  // A date that is not the job's day and month is no date of this job.
  if (trim(job.date).size() >= search::kMinMatchBytes) gaps.missing_date = fit.date < search::kSameDayOtherYearPoints;
  if (!preset_asks_for_names(preset)) {
    // Without names, the place alone tells the job: one word of its name may stand for
    // many a place ("Gümrük", "Kristal"), its whole name or address does not.
    if (venue_can_match(job)) gaps.missing_venue = fit.venue < search::kVenuePoints || fit.venue_by_short_form;
  } else if (fit.venue >= search::kVenuePoints || fit.hall > 0) {
    gaps.missing_venue = false;
  }
  if (fit.names()) {
    gaps.missing_names = false;
  } else if (!on_record) {
    // A venue and a day are public (a guest, a neighbour, someone asking for a price
    // knows them): from anyone but the job's own addresses the couple must be named,
    // however long the text.
    gaps.missing_names = true;
  } else if (fit.venue_by_short_form) {
    // One word of the venue's name may be that word in its everyday sense ("paketim
    // gümrükte kaldı", "kristal gibi net"): without a name of this couple beside it, the
    // names are asked for, however long the text.
    gaps.missing_names = true;
  }
  return gaps;
}

bool is_strong_enough_match(std::string_view current_message, std::string_view search_text, double score) {
  if (score < kWeakestFirmScore) return false;
  // Only as far as the search reads a message: the rest of a long mail says nothing more.
  const std::string_view current = trim(search::searched_part(current_message));
  const std::string_view search = trim(search_text);
  const std::string_view examined = search.size() > current.size() ? search : current;
  if (score >= kAlwaysFirmScore) return true;

  const search::ParsedMessage p = search::parse_customer_message(examined);
  const bool date = has_date(p);
  const bool venue = venue_counts(p);
  if (date) {
    const bool names = p.names && has_word_longer_than(*p.names, 1);
    if (venue && names) return true;
    if (score >= kFirmWithSomeDetailScore && (venue || names)) return true;
  }

  const bool names = p.names && turkish::split_words(*p.names).size() >= 2;
  if (turkish::split_words(examined).size() <= 1 && !date) return false;
  if (static_cast<int>(date) + static_cast<int>(venue) + static_cast<int>(names) < 2) return false;
  if (analyze_search_gaps(examined).any()) return false;
  if (turkish::split_words(current).size() > 1) return true;
  return has_date(search::parse_customer_message(current));
}

bool preset_asks_for_names(std::string_view preset) {
  return preset != branding::kPresetArchitecture && preset != branding::kPresetRealEstate;
}

bool lacks_required_details(const SearchGaps& gaps, std::string_view preset) {
  return preset_asks_for_names(preset) ? gaps.any() : (gaps.missing_date || gaps.missing_venue);
}

DeliveryGate check_delivery_gate(db::Connection& conn, std::string_view workspace_preset,
                                 std::string_view search_text, std::string_view wedding_id, bool on_record) {
  std::optional<std::vector<Wedding>> jobs;
  try {
    jobs = repository::list_weddings(conn, std::nullopt);
  } catch (const std::exception&) {
    // read as no match
  }
  return check_delivery_gate(jobs, workspace_preset, search_text, wedding_id, on_record);
}

DeliveryGate check_delivery_gate(const std::optional<std::vector<Wedding>>& jobs,
                                 std::string_view workspace_preset, std::string_view search_text,
                                 std::string_view wedding_id, bool on_record) {
  const std::string_view text = trim(search_text);
  if (text.empty()) return DeliveryGate::missing_details(analyze_search_gaps(text));

  const std::string preset(branding::normalize_preset(workspace_preset));
  const std::vector<WeddingSearchResult> results =
      jobs ? search::search_jobs_from_message(*jobs, text) : std::vector<WeddingSearchResult>{};
  const SearchGaps gaps =
      results.empty() ? analyze_search_gaps(text)
                      : gaps_for_job(text, results.front().wedding, preset, on_record && results.front().wedding.id == wedding_id);
  if (lacks_required_details(gaps, preset)) {
    return DeliveryGate::missing_details(gaps);
  }
  if (results.empty()) return DeliveryGate::no_match();
  if (results.size() >= 2 && results[0].score - results[1].score < kClearMarginPoints) return DeliveryGate::ambiguous();
  if (results[0].wedding.id != wedding_id) return DeliveryGate::other_wedding();
  const double best = results[0].score;
  if (best >= kAllowedScore && is_strong_enough_match("", text, best)) return DeliveryGate::allowed();
  return DeliveryGate::weak_match(best);
}

}  // namespace vellano::wedding::gate
