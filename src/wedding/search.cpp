#include "wedding/search.h"

#include <string.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "db/database.h"
#include "support/clock.h"
#include "support/log.h"
#include "turkish/dates.h"
#include "turkish/text.h"
#include "wedding/records.h"
#include "wedding/repository.h"
#include "wedding/search_words.h"

namespace vellano::wedding::search {
namespace {

#ifdef VELLANO_TEST_BUILD
std::atomic<size_t> g_longest_parsed{0};
#endif

using wedding::Wedding;
using wedding::WeddingSearchResult;
using turkish::kMonthNames;
using turkish::MonthName;
using words::is_generic_place;
using words::is_given_name;
using words::is_ordinary_word;
using words::is_title_after_name;

std::string lower(std::string_view s) { return turkish::unicode_lowercase(s); }

// A byte-wise substring test; the empty needle is in every text.
bool contains(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

std::string_view trim(std::string_view s) { return turkish::trim_unicode_space(s); }

bool long_enough(std::string_view s) { return trim(s).size() >= kMinMatchBytes; }

bool present_field(const std::optional<std::string>& field) { return field && long_enough(*field); }

bool given(const std::optional<std::string>& text) { return text && !trim(*text).empty(); }

size_t word_count(std::string_view s) { return turkish::split_words(s).size(); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string digits_of(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (is_ascii_digit(c)) out.push_back(c);
  }
  return out;
}

bool all_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_digit);
}

// A text that many short needles are looked for in (one message against every job): a
// filter of the byte triples it holds answers most misses without reading the text.
class Haystack {
 public:
  explicit Haystack(std::string text) : text_(std::move(text)), grams_(std::make_unique<Grams>()) {
    for (size_t i = 0; i + 3 <= text_.size(); ++i) grams_->set(gram(text_, i));
  }

  const std::string& text() const { return text_; }

  bool contains(std::string_view needle) const {
    if (needle.size() > text_.size()) return false;
    for (size_t i = 0; i + 3 <= needle.size(); ++i) {
      if (!grams_->test(gram(needle, i))) return false;
    }
    return search::contains(text_, needle);
  }

 private:
  using Grams = std::bitset<1u << 16>;

  static size_t gram(std::string_view s, size_t i) {
    const auto a = static_cast<uint32_t>(static_cast<unsigned char>(s[i]));
    const auto b = static_cast<uint32_t>(static_cast<unsigned char>(s[i + 1]));
    const auto c = static_cast<uint32_t>(static_cast<unsigned char>(s[i + 2]));
    return ((a << 16 | b << 8 | c) * 2654435761u) >> 16;
  }

  std::string text_;
  std::unique_ptr<Grams> grams_;
};

// Whether the character just before byte `pos` is a letter (or a combining mark, which
// belongs to the letter before it, as the U+0307 of a lower-cased "İ" does).
bool preceded_by_letter(std::string_view text, size_t pos) {
  if (pos == 0) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto i = static_cast<int32_t>(pos);
  UChar32 c = 0;
  U8_PREV(s, 0, i, c);
  if (c < 0) return false;
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
}

// Whether `form` occurs in `text` somewhere that no letter precedes: "ekim" inside
// "çekim" is not a month, "15-haziran" and "Haziran'da" are.
bool contains_month(std::string_view text, std::string_view form) {
  for (size_t pos = text.find(form); pos != std::string_view::npos; pos = text.find(form, pos + 1)) {
    if (!preceded_by_letter(text, pos)) return true;
  }
  return false;
}

// The first month spelling found in a lower-cased text, the dotted and dotless i folded.
const MonthName* find_month(std::string_view lower_text) {
  static const std::array<std::string, kMonthNames.size()> kFolded = [] {
    std::array<std::string, kMonthNames.size()> out;
    for (size_t i = 0; i < kMonthNames.size(); ++i) out[i] = turkish::fold_dotted_i(kMonthNames[i].form);
    return out;
  }();
  const std::string folded = turkish::fold_dotted_i(lower_text);
  for (size_t i = 0; i < kMonthNames.size(); ++i) {
    if (contains_month(folded, kFolded[i])) return &kMonthNames[i];
  }
  return nullptr;
}

// Every occurrence of `form` that no letter precedes (judged on the text before this
// pass) replaced by one space.
std::string replace_month(const std::string& text, std::string_view form) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t pos = text.find(form); pos != std::string::npos; pos = text.find(form, pos + form.size())) {
    if (preceded_by_letter(text, pos)) {
      out.append(text, from, pos + form.size() - from);
    } else {
      out.append(text, from, pos - from);
      out.push_back(' ');
    }
    from = pos + form.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::vector<std::string_view> date_pieces(std::string_view lower_text) {
  std::vector<std::string_view> pieces;
  for (std::string_view word : turkish::split_words(lower_text)) {
    size_t start = 0;
    for (size_t i = 0; i <= word.size(); ++i) {
      if (i == word.size() || word[i] == '.' || word[i] == '/' || word[i] == '-' || word[i] == '_') {
        if (i > start) pieces.push_back(word.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  return pieces;
}

int current_utc_year() { return support::clock::utc_year(); }

// Reads a run of `min`..`max` ASCII digits at s[i]; -1 when there is none of that length.
int read_number(std::string_view s, size_t& i, size_t min, size_t max) {
  size_t start = i;
  int value = 0;
  while (i < s.size() && is_ascii_digit(s[i]) && i - start < max) value = value * 10 + (s[i++] - '0');
  if (i - start < min || (i < s.size() && is_ascii_digit(s[i]))) return -1;
  return value;
}

bool read_char(std::string_view s, size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

std::optional<std::string> calendar_text(int y, int m, int d) {
  if (!turkish::is_calendar_date(y, m, d)) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

// One of the numeric forms read at t[at]: "%Y-%m-%d", then "%d.%m.%Y", "%d/%m/%Y" and
// "%d-%m-%Y", each with a four-digit year and a one- or two-digit day and month, naming a
// real day. On success `end` is the byte after the date; no digit may follow it.
std::optional<std::string> numeric_date_at(std::string_view t, size_t at, size_t& end) {
  {
    size_t i = at;
    const int y = read_number(t, i, 4, 4);
    if (y >= 0 && read_char(t, i, '-')) {
      const int m = read_number(t, i, 1, 2);
      if (m >= 0 && read_char(t, i, '-')) {
        const int d = read_number(t, i, 1, 2);
        if (d >= 0) {
          if (auto out = calendar_text(y, m, d)) {
            end = i;
            return out;
          }
        }
      }
    }
  }
  for (char sep : {'.', '/', '-'}) {
    size_t i = at;
    const int d = read_number(t, i, 1, 2);
    if (d < 0 || !read_char(t, i, sep)) continue;
    const int m = read_number(t, i, 1, 2);
    if (m < 0 || !read_char(t, i, sep)) continue;
    const int y = read_number(t, i, 4, 4);
    if (y < 0) continue;
    if (auto out = calendar_text(y, m, d)) {
      end = i;
      return out;
    }
  }
  return std::nullopt;
}

// A numeric form over the whole text. The forms differ in their first separator, so the
// one that reads the start of the text is the only one that can read all of it.
std::optional<std::string> numeric_date(std::string_view t) {
  size_t end = 0;
  auto out = numeric_date_at(t, 0, end);
  if (out && end == t.size()) return out;
  return std::nullopt;
}

// The first numeric date inside the text that no digit touches on either side.
std::optional<std::string> numeric_date_inside(std::string_view t) {
  for (size_t i = 0; i < t.size(); ++i) {
    if (!is_ascii_digit(t[i]) || (i > 0 && is_ascii_digit(t[i - 1]))) continue;
    size_t end = 0;
    if (auto out = numeric_date_at(t, i, end)) return out;
  }
  return std::nullopt;
}

// normalize_date when it finds a date, none otherwise.
std::optional<std::string> find_date(std::string_view text) {
  const std::string l = lower(text);
  if (const MonthName* row = find_month(l)) {
    const std::vector<std::string_view> pieces = date_pieces(l);
    std::optional<int> day;
    for (std::string_view piece : pieces) {
      const std::string d = digits_of(piece);
      if (d.size() == 1 || d.size() == 2) {
        const int v = std::stoi(d);
        if (v >= 1 && v <= 31) {
          day = v;
          break;
        }
      }
    }
    if (day) {
      int year = 0;
      for (std::string_view piece : pieces) {
        const std::string d = digits_of(piece);
        if (d.size() == 4) {
          const int v = std::stoi(d);
          if (v >= support::clock::kEarliestJobYear && v <= support::clock::latest_job_year()) {
            year = v;
            break;
          }
        }
      }
      if (year == 0) year = current_utc_year();
      return fmt::format("{}-{:02}-{:02}", year, row->month, *day);
    }
  }
  return numeric_date(trim(text));
}

// Whether the text splits at "-" into exactly three parts; the second and third are given.
bool year_month_day_parts(std::string_view s, std::string_view& month, std::string_view& day) {
  const size_t first = s.find('-');
  if (first == std::string_view::npos) return false;
  const size_t second = s.find('-', first + 1);
  if (second == std::string_view::npos || s.find('-', second + 1) != std::string_view::npos) return false;
  month = s.substr(first + 1, second - first - 1);
  day = s.substr(second + 1);
  return true;
}

// The lower-cased form of a job field, or none when it is absent or too short to match.
std::optional<std::string> field_lower(const std::optional<std::string>& field) {
  if (!present_field(field)) return std::nullopt;
  return lower(*field);
}

// score_hall_match against a text already lower-cased and held as a Haystack.
double hall_points(const std::string& hall_lower, const Haystack& text_lower) {
  if (hall_lower == text_lower.text()) return kHallEqualPoints;
  if (text_lower.contains(hall_lower) || contains(hall_lower, text_lower.text())) return kHallContainedPoints;
  return 0;
}

// The distinct words of the message's venue text (at least kVenueWordBytes long), grouped
// by their first three bytes so that a job's venue is read once, not once per word.
class VenueWords {
 public:
  explicit VenueWords(std::string_view lower_venue) {
    for (std::string_view word : turkish::split_words(lower_venue)) {
      if (word.size() < kVenueWordBytes) continue;
      auto& bucket = by_prefix_[word.substr(0, 3)];
      if (std::find(bucket.begin(), bucket.end(), word) == bucket.end()) bucket.push_back(word);
    }
  }

  // How many of the words the job's lower-cased venue contains.
  size_t found_in(std::string_view job_venue) const {
    found_.clear();
    for (size_t i = 0; i + 3 <= job_venue.size(); ++i) {
      const auto it = by_prefix_.find(job_venue.substr(i, 3));
      if (it == by_prefix_.end()) continue;
      for (std::string_view word : it->second) {
        if (job_venue.compare(i, word.size(), word) != 0) continue;
        if (std::find(found_.begin(), found_.end(), word.data()) == found_.end()) found_.push_back(word.data());
      }
    }
    return found_.size();
  }

 private:
  std::unordered_map<std::string_view, std::vector<std::string_view>> by_prefix_;
  mutable std::vector<const char*> found_;
};

// What score_wedding needs of the search texts, worked out once for every job scored.
class Query {
 public:
  Query(const std::optional<std::string>& date, const std::optional<std::string>& venue,
        const std::optional<std::string>& names) {
    if (given(date)) date_ = normalize_date(*date);
    if (given(venue) && !is_date_like(*venue)) {
      venue_.emplace(lower(*venue));
      venue_words_.emplace(venue_->text());
    }
    if (given(names) && !is_date_like(*names)) names_.emplace(lower(*names));
  }

  // Whether score() counts the names of a job found in the names text.
  bool scores_names() const { return names_.has_value(); }

  double score(const Wedding& job) const {
    double s = 0;
    if (date_) s += score_date_match(job.date, *date_);
    const bool hall_counts = job.hall && long_enough(*job.hall);
    const std::string hall = hall_counts ? lower(*job.hall) : std::string();
    if (venue_) {
      if (long_enough(job.venue)) {
        const std::string jv = lower(job.venue);
        if (contains(jv, venue_->text()) || venue_->contains(jv)) {
          s += kVenuePoints;
        } else {
          s += kVenueWordPoints * static_cast<double>(venue_words_->found_in(jv));
        }
      }
      if (hall_counts) s += hall_points(hall, *venue_);
    }
    if (names_) {
      if (const auto bride = field_lower(job.bride_name); bride && names_->contains(*bride)) s += kNamePoints;
      if (const auto groom = field_lower(job.groom_name); groom && names_->contains(*groom)) s += kNamePoints;
      if (hall_counts) s += hall_points(hall, *names_);
    }
    return s;
  }

 private:
  std::optional<std::string> date_;
  std::optional<Haystack> venue_;
  std::optional<VenueWords> venue_words_;
  std::optional<Haystack> names_;
};

// The jobs scoring at least `threshold`, highest first; equal scores keep the list order.
template <typename Score>
std::vector<WeddingSearchResult> score_all(const std::vector<Wedding>& jobs, double threshold, Score&& score) {
  // Sorted by place and score, then copied: the sort moves pairs, not jobs.
  std::vector<std::pair<size_t, double>> passed;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const double s = score(jobs[i]);
    if (s >= threshold) passed.emplace_back(i, s);
  }
  std::stable_sort(passed.begin(), passed.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<WeddingSearchResult> results;
  results.reserve(passed.size());
  for (const auto& [i, s] : passed) results.push_back(WeddingSearchResult{jobs[i], s});
  return results;
}

// `long_words`: the words of the job's lower-cased venue that may score on their own
// (free_text_venue_words).
double score_free_text(const Wedding& job, const std::vector<std::string>& long_words, const Haystack& m) {
  double s = 0;
  if (long_enough(job.venue)) {
    const std::string jv = lower(job.venue);
    if (m.contains(jv)) {
      s += kFreeTextVenuePoints;
    } else {
      for (const std::string& word : long_words) {
        if (m.contains(word)) {
          s += kFreeTextVenueWordPoints;
          break;
        }
      }
    }
  }
  if (const auto bride = field_lower(job.bride_name); bride && m.contains(*bride)) s += kFreeTextNamePoints;
  if (const auto groom = field_lower(job.groom_name); groom && m.contains(*groom)) s += kFreeTextNamePoints;
  return s;
}

// Every occurrence of `piece` removed, left to right, in one pass over the text.
std::string remove_all(std::string_view text, std::string_view piece) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t pos = text.find(piece, from); pos != std::string_view::npos; pos = text.find(piece, from)) {
    out.append(text, from, pos - from);
    from = pos + piece.size();
  }
  out.append(text, from, std::string_view::npos);
  return out;
}

// The venue's words taken out of a text: word after word, in the venue's order, every
// occurrence of the word removed (also inside other words), as if each removal ran over
// the whole text. A word holds no white space and no removal touches the white space of the
// text, so each of the text's words changes on its own; and a word of the text is changed
// only by the venue words it holds. So every word of the text is looked at for the venue
// words inside it (by length, in a hash set) instead of every venue word being looked for in
// the whole text, which for a long mail of distinct words was quadratic.
class VenueRemover {
 public:
  explicit VenueRemover(std::string_view venue) : words_(turkish::split_words(venue)) {
    for (size_t i = 0; i < words_.size(); ++i) {
      order_[words_[i]].push_back(i);
      lengths_.push_back(words_[i].size());
    }
    std::sort(lengths_.begin(), lengths_.end());
    lengths_.erase(std::unique(lengths_.begin(), lengths_.end()), lengths_.end());
  }

  std::string apply(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    for (std::string_view word : turkish::split_words(text)) {
      const auto start = static_cast<size_t>(word.data() - text.data());
      out.append(text, from, start - from);  // the white space before the word, as it was
      out += reduce(word);
      from = start + word.size();
    }
    out.append(text, from, std::string_view::npos);
    return out;
  }

 private:
  // One word of the text after the venue words' removals: the next removal that changes it
  // is that of the first venue word, after the last one applied, that it holds.
  std::string reduce(std::string_view word) const {
    std::string state(word);
    size_t applied = 0;  // venue words before this index have had their turn
    for (;;) {
      size_t next = words_.size();
      for (size_t length : lengths_) {
        if (length > state.size()) break;
        for (size_t i = 0; i + length <= state.size(); ++i) {
          const auto it = order_.find(std::string_view(state).substr(i, length));
          if (it == order_.end()) continue;
          const auto at = std::lower_bound(it->second.begin(), it->second.end(), applied);
          if (at != it->second.end()) next = std::min(next, *at);
        }
      }
      if (next == words_.size()) return state;
      state = remove_all(state, words_[next]);
      applied = next + 1;
    }
  }

  std::vector<std::string_view> words_;
  std::unordered_map<std::string_view, std::vector<size_t>> order_;
  std::vector<size_t> lengths_;
};

// Whether a (match_words) word of a venue's or a hall's name can tell that place: long
// enough, and neither a kind of place nor a word a customer writes in its ordinary sense.
bool telling_place_word(std::string_view w) {
  return w.size() >= kMinMatchBytes && !is_generic_place(w) && !is_ordinary_word(w);
}

// The words of a venue's lower-cased name that score on their own in the free-text
// fallback: at least kFreeTextVenueWordBytes long and, folded by match_words, no word a
// customer writes in its ordinary sense; in the name's order.
std::vector<std::string> free_text_venue_words(std::string_view venue) {
  const std::string jv = lower(venue);
  std::vector<std::string> out;
  for (std::string_view word : turkish::split_words(jv)) {
    if (word.size() < kFreeTextVenueWordBytes) continue;
    const std::vector<std::string> folded = turkish::match_words(word);
    const bool ordinary = folded.size() == 1 && is_ordinary_word(folded[0]);
    if (!ordinary) out.emplace_back(word);
  }
  return out;
}

bool all_digits(std::string_view w) { return all_ascii_digits(w); }

int number_of(std::string_view w) {
  int v = 0;
  for (char c : w) v = v * 10 + (c - '0');
  return v;
}

// A word that is the stem followed by nothing or one of the endings.
bool is_stem_with_ending(std::string_view word, std::string_view stem, words::List endings) {
  if (word.size() < stem.size() || word.compare(0, stem.size(), stem) != 0) return false;
  const std::string_view rest = word.substr(stem.size());
  return rest.empty() || std::find(endings.begin(), endings.end(), rest) != endings.end();
}

// The month a word names (its name with a place ending or a genitive), or 0.
int month_of_word(std::string_view w) {
  for (const auto& [name, month] : words::folded_months()) {
    if (is_stem_with_ending(w, name, words::place_endings())) return month;
  }
  return 0;
}

std::optional<int> day_word(const std::vector<std::string>& words, size_t k) {
  if (k >= words.size() || !all_digits(words[k]) || words[k].size() > 2) return std::nullopt;
  const int v = number_of(words[k]);
  if (v < 1 || v > 31) return std::nullopt;
  return v;
}

std::optional<int> year_word(const std::vector<std::string>& words, size_t k) {
  if (k >= words.size() || !all_digits(words[k]) || words[k].size() != 4) return std::nullopt;
  const int v = number_of(words[k]);
  if (v < 2000 || v > 2099) return std::nullopt;
  return v;
}

// A month name with its day (before it, or after it with at most one ending word between)
// and a year after them; the first month name without a day when no other has one.
std::optional<MessageDate> month_name_date(const std::vector<std::string>& words) {
  std::optional<MessageDate> dayless;
  for (size_t k = 0; k < words.size(); ++k) {
    const int month = month_of_word(words[k]);
    if (month == 0) continue;
    MessageDate d;
    d.month = month;
    size_t after = k + 1;
    if (auto day = k > 0 ? day_word(words, k - 1) : std::nullopt) {
      d.day = *day;
    } else if (auto next = day_word(words, k + 1)) {
      d.day = *next;
      after = k + 2;
    } else if (k + 2 < words.size() && !all_digits(words[k + 1]) && words[k + 1].size() <= 3) {
      if (auto later = day_word(words, k + 2)) {  // «haziranın 14'ü»
        d.day = *later;
        after = k + 3;
      }
    }
    // The year follows, perhaps after the day's own ending («14'ü 2026», «2026'da»).
    for (size_t j = after; j < std::min(words.size(), after + 2); ++j) {
      if (auto y = year_word(words, j)) {
        d.year = *y;
        break;
      }
      if (all_digits(words[j])) break;
    }
    if (d.day > 0) return d;
    if (!dayless) dayless = d;
  }
  return dayless;
}

// The first numeric date between non-digits: "%Y-%m-%d", or the day, the month and an
// optional two- or four-digit year with one separator (".", "/" or "-") between them.
std::optional<MessageDate> numeric_message_date(std::string_view t) {
  auto is_sep = [](char c) { return c == '.' || c == '/' || c == '-'; };
  for (size_t i = 0; i < t.size(); ++i) {
    if (!is_ascii_digit(t[i]) || (i > 0 && is_ascii_digit(t[i - 1]))) continue;
    // Not the middle of a longer group of numbers ("0532-123-45-67").
    if (i >= 2 && is_sep(t[i - 1]) && is_ascii_digit(t[i - 2])) continue;
    std::vector<std::pair<int, size_t>> groups;  // value, digit count
    char sep = 0;
    size_t j = i;
    while (groups.size() < 3) {
      const size_t start = j;
      int v = 0;
      while (j < t.size() && is_ascii_digit(t[j]) && j - start < 5) v = v * 10 + (t[j++] - '0');
      groups.emplace_back(v, j - start);
      if (groups.size() == 3 || j + 1 >= t.size() || !is_sep(t[j]) || !is_ascii_digit(t[j + 1])) break;
      if (sep != 0 && t[j] != sep) break;
      sep = t[j];
      ++j;
    }
    if (j < t.size() && is_ascii_digit(t[j])) continue;
    if (groups.size() < 2) continue;
    if (j + 1 < t.size() && is_sep(t[j]) && is_ascii_digit(t[j + 1])) continue;  // more groups: no date
    MessageDate d;
    if (groups.size() == 3 && groups[0].second == 4 && sep == '-') {
      d.year = groups[0].first;
      d.month = groups[1].first;
      d.day = groups[2].first;
      if (groups[1].second > 2 || groups[2].second > 2) continue;
    } else {
      if (groups[0].second > 2 || groups[1].second > 2) continue;
      d.day = groups[0].first;
      d.month = groups[1].first;
      if (groups.size() == 3) {
        if (groups[2].second == 4) {
          d.year = groups[2].first;
        } else if (groups[2].second == 2) {
          d.year = 2000 + groups[2].first;
        } else {
          continue;
        }
      }
    }
    if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31) continue;
    if (d.year && !turkish::is_calendar_date(*d.year, d.month, d.day)) continue;
    if (!d.year && !turkish::is_calendar_date(2024, d.month, d.day)) continue;  // 29 February may be
    return d;
  }
  return std::nullopt;
}

bool is_number_separator(char c) { return c == '.' || c == ',' || c == ':'; }

// The first match_words word of the text, or the last one.
std::string first_word(std::string_view t) {
  std::vector<std::string> w = turkish::match_words(t);
  return w.empty() ? std::string() : std::move(w.front());
}
std::string last_word(std::string_view t) {
  std::vector<std::string> w = turkish::match_words(t);
  return w.empty() ? std::string() : std::move(w.back());
}

// Whether the number `token` (digit groups joined by ".", "," or ":"), followed by the
// word `next`, is a size or a duration rather than a day: a unit follows it; or "saat"
// ("hours") follows a whole number of up to three digits or a decimal one ("1,5", "1.5";
// "14.06 saat 15" keeps its date).
bool is_quantity(std::string_view token, const std::string& next) {
  if (next.empty()) return false;
  if (words::is_short_unit(next)) return true;
  for (std::string_view unit : words::long_units()) {
    if (next.compare(0, unit.size(), unit) == 0) return true;
  }
  if (next.compare(0, 4, "saat") != 0) return false;
  const size_t sep = token.find_first_of(".,:");
  if (sep == std::string_view::npos) return token.size() <= 3;
  const std::string_view fraction = token.substr(sep + 1);
  if (fraction.find_first_of(".,:") != std::string_view::npos || token[sep] == ':') return false;
  return token[sep] == ',' || fraction.size() == 1;
}

// Whether a time of day ("19:00", "9.30") stands at `pos`, after white space or a colon.
bool clock_time_at(std::string_view text, size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == ':')) ++pos;
  size_t i = pos;
  const int hour = read_number(text, i, 1, 2);
  if (hour < 0 || hour > 23 || i >= text.size() || (text[i] != ':' && text[i] != '.')) return false;
  ++i;
  const size_t start = i;
  while (i < text.size() && is_ascii_digit(text[i])) ++i;
  return i - start == 2 && number_of(text.substr(start, 2)) < 60;
}

// The text with every number that is not part of a date blanked out (its bytes made
// spaces, so that nothing else moves): a size or a duration (is_quantity), a percentage
// ("%20", "20%", "yüzde 20") and a time after "saat" or "saati" ("saat 10.05",
// "saati: 19.30"). None when the text holds no such number.
std::optional<std::string> without_quantities(std::string_view text) {
  std::optional<std::string> out;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto word_char = [&](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x80 || is_ascii_digit(c) || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z');
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (!is_ascii_digit(text[i]) || (i > 0 && is_ascii_digit(text[i - 1]))) continue;
    size_t end = i;
    while (end < text.size() && is_ascii_digit(text[end])) ++end;
    while (end + 1 < text.size() && is_number_separator(text[end]) && is_ascii_digit(text[end + 1])) {
      ++end;
      while (end < text.size() && is_ascii_digit(text[end])) ++end;
    }
    const std::string_view token = text.substr(i, end - i);

    size_t after = end;
    while (after < text.size() && is_space(text[after])) ++after;
    size_t next_end = after;
    while (next_end < text.size() && word_char(text[next_end])) ++next_end;
    size_t before = i;
    while (before > 0 && (is_space(text[before - 1]) || text[before - 1] == ':')) --before;
    size_t prev_start = before;
    while (prev_start > 0 && word_char(text[prev_start - 1])) --prev_start;

    // A "%" after the number is its own only when no number follows it ("14.06 %20" is a
    // date and a percentage).
    const bool percent_after =
        after < text.size() && text[after] == '%' && !(after + 1 < text.size() && is_ascii_digit(text[after + 1]));
    const bool percent = (before > 0 && text[before - 1] == '%') || percent_after;
    const std::string prev = last_word(text.substr(prev_start, before - prev_start));
    const bool time_or_share = prev == "saat" || prev == "saati" || prev == "yuzde";
    // A number before "saat" and a time is a day and its hour: «Haziran 14 saat 19:00» is
    // 14 June at seven, not fourteen hours.
    const std::string next = first_word(text.substr(after, next_end - after));
    const bool day_before_hour = token.size() <= 2 && (next == "saat" || next == "saatte") && clock_time_at(text, next_end);
    // Day, month and year joined ("14.06.2026") are a date whatever stands around them:
    // "saati: 14.06.2026 19:00", "14.06.2026 Sn. Ayşe Hanım".
    const bool full_date = std::count_if(token.begin(), token.end(), [](char c) { return c == '.' || c == ','; }) >= 2;
    if (!full_date && !day_before_hour && (percent || time_or_share || is_quantity(token, next))) {
      if (!out) out.emplace(text);
      out->replace(i, end - i, end - i, ' ');
    }
    i = end - 1;
  }
  return out;
}

std::optional<MessageDate> date_of_words(std::string_view text, const std::vector<std::string>& words) {
  std::optional<MessageDate> by_name = month_name_date(words);
  if (by_name && by_name->day > 0) return by_name;
  if (auto numeric = numeric_message_date(text)) return numeric;
  return by_name;
}

// The date of the message (`words`: its match_words), its sizes, durations, percentages
// and times left out: "dosyalar 2.5 GB" is not 2 May, "saat 10.05" not 10 May.
std::optional<MessageDate> message_date_of(std::string_view text, const std::vector<std::string>& words) {
  if (const auto plain = without_quantities(text)) return date_of_words(*plain, turkish::match_words(*plain));
  return date_of_words(text, words);
}

// A job's stored "%Y-%m-%d" date, read.
bool job_date_parts(std::string_view date, int& y, int& m, int& d) {
  const std::string_view t = trim(date);
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!is_ascii_digit(t[i])) return false;
  y = number_of(t.substr(0, 4));
  m = number_of(t.substr(5, 2));
  d = number_of(t.substr(8, 2));
  return true;
}

// Whether the message writes a year (`year`) that is not the year of the job's stored
// date: it is then not about this job. A job without a readable date is of no other year.
bool of_another_year(std::string_view job_date, const std::optional<int>& year) {
  int y = 0, m = 0, d = 0;
  return year && job_date_parts(job_date, y, m, d) && y != *year;
}

double message_date_points(std::string_view job_date, const MessageDate& md) {
  int y = 0, m = 0, d = 0;
  if (!job_date_parts(job_date, y, m, d) || m != md.month) return 0;
  if (md.year && *md.year != y) return 0;
  if (md.day == 0 || md.day != d) return kSameMonthPoints;
  return kSameDatePoints;
}

// One message, read once for every job it is scored against: its words (match_words),
// the stems its words leave once a name's or a place's ending is taken off, its date, and
// the names it gives as the bride's and the groom's («gelin Zeynep», «damadımız Emre»).
class MessageWords {
 public:
  MessageWords(std::string_view text, std::optional<std::string> parsed_date)
      : parsed_date_(std::move(parsed_date)) {
    sequence_ = turkish::match_words(text);
    const std::vector<std::string>& words = sequence_;
    date_ = message_date_of(text, words);
    // A name with a title right after it («Ali Bey önerdi», «Ayşe Hanım'a sorduk») is
    // someone else the customer speaks of: it is no name of the couple, for or against.
    not_names_.assign(words.size(), false);
    bool titled = false;
    for (size_t k = 0; k + 1 < words.size(); ++k) {
      if (is_title_after_name(words[k + 1])) not_names_[k] = titled = true;
    }
    for (size_t k = 0; k < words.size(); ++k) {
      const std::string& w = words[k];
      if (words_.insert(w).second) {  // a word once, however often the mail repeats it
        add_stems(w, words::name_endings(), name_stems_);
        add_stems(w, words::place_endings(), place_stems_);
      }
      if (is_stem_with_ending(w, "gelin", words::name_endings()) || w == "gelinimiz" || w == "gelinimizin") {
        role_name(k, bride_named_);
      } else if (w == "damat" || w == "damadin" || w == "damadimiz" || w == "damadimizin" || w == "damada") {
        role_name(k, groom_named_);
      }
    }
    if (titled) collect_names();
  }

  const std::optional<MessageDate>& date() const { return date_; }
  const std::optional<std::string>& parsed_date() const { return parsed_date_; }
  // The year the message writes with its date, if any.
  std::optional<int> written_year() const { return date_ ? date_->year : std::nullopt; }

  // Calls `f` with every text has_place_word holds for: the words and their place stems.
  template <typename F>
  void for_each_place_word(F&& f) const {
    for (const std::string& w : words_) f(w);
    for (const std::string& w : place_stems_) f(w);
  }
  // Calls `f` with every text has_name holds for.
  template <typename F>
  void for_each_name_word(F&& f) const {
    for (const std::string& w : name_words_ ? *name_words_ : words_) f(w);
    for (const std::string& w : name_stems_) f(w);
  }

  // Whether the message holds the (match_words) name as a word, alone or with an ending,
  // outside the venues' names it writes (claim_place) and the names it gives a title.
  bool has_name(std::string_view name) const {
    const std::string n(name);
    if (name_words_) return name_words_->count(n) > 0 || name_stems_.count(n) > 0;
    return words_.count(n) > 0 || name_stems_.count(n) > 0;
  }

  // Where the message writes the place's whole name, its words are the place's: the «Ali»
  // of «Ali Bey Köşkü'nde» is no groom's name. Names are then looked for in the other
  // words only.
  void claim_place(const std::vector<std::string>& place) {
    bool claimed = false;
    for (size_t i = 0; i + place.size() <= sequence_.size(); ++i) {
      if (!phrase_at(i, place)) continue;
      for (size_t j = 0; j < place.size(); ++j) not_names_[i + j] = true;
      claimed = true;
    }
    if (claimed) collect_names();
  }
  bool has_place_word(std::string_view word) const {
    const std::string w(word);
    return words_.count(w) > 0 || place_stems_.count(w) > 0;
  }

  // Whether the message holds the place's words one right after the other, each alone or
  // with a place's ending («Ali Bey Köşkü'nde», «beyaz köşkte»).
  bool has_phrase(const std::vector<std::string>& place) const {
    if (place.empty()) return false;
    for (const std::string& w : place) {
      if (!has_place_word(w)) return false;
    }
    for (size_t i = 0; i + place.size() <= sequence_.size(); ++i) {
      if (phrase_at(i, place)) return true;
    }
    return false;
  }

  // Whether the message gives another name where the job's bride (or groom) would stand.
  bool contradicts_bride(std::string_view name) const { return contradicts(bride_named_, name); }
  bool contradicts_groom(std::string_view name) const { return contradicts(groom_named_, name); }

 private:
  static void add_stems(const std::string& w, words::List endings, std::unordered_set<std::string>& into) {
    for (std::string_view e : endings) {
      if (w.size() >= e.size() + kMinMatchBytes && std::string_view(w).substr(w.size() - e.size()) == e)
        into.insert(w.substr(0, w.size() - e.size()));
    }
  }

  bool phrase_at(size_t i, const std::vector<std::string>& place) const {
    if (place.empty() || i + place.size() > sequence_.size()) return false;
    for (size_t j = 0; j < place.size(); ++j) {
      if (!is_stem_with_ending(sequence_[i + j], place[j], words::place_endings())) return false;
    }
    return true;
  }

  // The name written after the role word at `k` («gelin Zeynep»), unless a title follows
  // it: «gelin Zeynep Hanımın kızı» speaks of the bride's mother, it names no bride.
  void role_name(size_t k, std::vector<std::string>& into) const {
    const std::vector<std::string>& words = sequence_;
    for (size_t j = k + 1; j < std::min(words.size(), k + 3); ++j) {
      const std::string& w = words[j];
      if (words::is_role_filler(w)) continue;
      if (!not_names_[j] && w.size() >= kMinMatchBytes && !all_digits(w) && month_of_word(w) == 0) into.push_back(w);
      return;
    }
  }

  // The words (and their stems) names are looked for in: all but not_names_.
  void collect_names() {
    name_words_.emplace();
    name_stems_.clear();
    for (size_t k = 0; k < sequence_.size(); ++k) {
      if (not_names_[k] || !name_words_->insert(sequence_[k]).second) continue;
      add_stems(sequence_[k], words::name_endings(), name_stems_);
    }
  }

  static bool contradicts(const std::vector<std::string>& named, std::string_view name) {
    if (named.empty()) return false;
    for (const std::string& w : named) {
      if (is_stem_with_ending(w, name, words::name_endings())) return false;
    }
    return true;
  }

  std::vector<std::string> sequence_;  // the words in the message's order
  // Per word of sequence_: no name of the couple, being a venue's (claim_place) or followed
  // by a title.
  std::vector<bool> not_names_;
  std::optional<std::unordered_set<std::string>> name_words_;  // the other words, once any is one
  std::unordered_set<std::string> words_;
  std::unordered_set<std::string> name_stems_;
  std::unordered_set<std::string> place_stems_;
  std::vector<std::string> bride_named_;
  std::vector<std::string> groom_named_;
  std::optional<MessageDate> date_;
  std::optional<std::string> parsed_date_;
};

// The first word of a name (at least kMinMatchBytes), the given name the customer writes.
std::optional<std::string> name_word(const std::optional<std::string>& field) {
  if (!field) return std::nullopt;
  const std::vector<std::string> words = turkish::match_words(*field);
  if (words.empty() || words.front().size() < kMinMatchBytes) return std::nullopt;
  return words.front();
}

// The words of a place field that take part in matching (two bytes and more).
std::vector<std::string> place_words(std::string_view field) {
  std::vector<std::string> out;
  for (std::string& w : turkish::match_words(field)) {
    if (w.size() >= 2) out.push_back(std::move(w));
  }
  return out;
}

// What a search derives from the register alone, not from the message: per job the words
// of its venue, of its hall and its couple's given names (each distinct text read once: a
// register repeats its venues, halls and names many times over); per word of a venue
// whether it can tell the place and whether one venue alone holds it (its short form);
// and which venues' names hold a given name. It changes only when the register does, so
// a search keeps it from one message to the next (see index_of); the job fields it was
// built from are kept with it, and a register whose fields differ in any job gets a new
// one.
//
// Built `alone`, it judges each job without the rest of the register (job_fit): every
// telling word of a venue is its short form, the couples' names are no sign against a
// word, and a venue written whole always takes its words from the names.
class RegisterIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // A distinct venue or hall text.
  struct Place {
    std::string text;
    std::vector<std::string> words;  // place_words
    std::vector<uint32_t> ids;       // per word: its id among the place words
    std::vector<char> telling;       // per word: it can tell the place
    std::vector<char> short_form;    // per word: one venue alone holds it (venues only)
    bool counts = false;             // a word of at least kMinMatchBytes
    bool any_telling = false;
    bool holds_name = false;  // written whole, its words are the place's, not names (venues only)
  };
  // A distinct name field and the given name it holds (an id among names_, or kNone).
  struct NameField {
    std::string text;
    uint32_t name = kNone;
  };
  struct Job {
    uint32_t venue = kNone, hall = kNone, bride = kNone, groom = kNone;  // bride, groom: name fields
  };

  RegisterIndex(std::span<const Wedding> jobs, bool alone) {
    std::unordered_map<std::string, uint32_t> venue_of, hall_of, field_of;
    jobs_.reserve(jobs.size());
    for (const Wedding& job : jobs) {
      Job j;
      j.venue = place_of(job.venue, venues_, venue_of);
      if (job.hall) j.hall = place_of(*job.hall, halls_, hall_of);
      if (job.bride_name) j.bride = field_id(*job.bride_name, field_of);
      if (job.groom_name) j.groom = field_id(*job.groom_name, field_of);
      jobs_.push_back(j);
    }
    // Per venue word, the venues (their words, joined) that hold it: one means a short form.
    std::unordered_map<std::string_view, std::pair<std::string, bool>> holders;  // first venue, shared
    for (const Place& v : venues_) {
      std::string whole;
      for (const std::string& w : v.words) whole += w + " ";
      for (const std::string& w : v.words) {
        auto [it, fresh] = holders.try_emplace(w, whole, false);
        if (!fresh && it->second.first != whole) it->second.second = true;
      }
    }
    // The couples' given names: a venue word that is one of them is read as the person.
    auto couple_name = [&](const std::string& w) { return !alone && name_ids_.count(w) > 0; };
    auto judge = [&](Place& p, bool venue) {
      for (const std::string& w : p.words) {
        const bool telling = telling_place_word(w) && !couple_name(w);
        p.telling.push_back(telling);
        p.any_telling = p.any_telling || telling;
        if (venue) {
          const auto it = holders.find(w);
          p.short_form.push_back(alone || (it != holders.end() && !it->second.second));
          p.holds_name = p.holds_name || alone || is_given_name(w) || name_ids_.count(w) > 0;
        }
      }
    };
    for (Place& v : venues_) judge(v, true);
    for (Place& h : halls_) judge(h, false);
  }

  // Whether the index was built from these jobs: the same venue, hall and name fields, job
  // by job, in the same order.
  bool fits(std::span<const Wedding> jobs) const {
    if (jobs.size() != jobs_.size()) return false;
    auto same = [](const std::optional<std::string>& field, uint32_t id, const auto& texts) {
      return field ? id != kNone && texts[id].text == *field : id == kNone;
    };
    for (size_t i = 0; i < jobs.size(); ++i) {
      const Wedding& job = jobs[i];
      const Job& j = jobs_[i];
      if (venues_[j.venue].text != job.venue || !same(job.hall, j.hall, halls_) ||
          !same(job.bride_name, j.bride, name_fields_) || !same(job.groom_name, j.groom, name_fields_))
        return false;
    }
    return true;
  }

  const std::vector<Job>& jobs() const { return jobs_; }
  const std::vector<Place>& venues() const { return venues_; }
  const std::vector<Place>& halls() const { return halls_; }
  const std::vector<NameField>& name_fields() const { return name_fields_; }
  const std::vector<std::string>& names() const { return names_; }
  size_t place_word_count() const { return place_ids_.size(); }

  // The id of a place word, or kNone.
  uint32_t place_word(const std::string& w) const {
    const auto it = place_ids_.find(w);
    return it == place_ids_.end() ? kNone : it->second;
  }
  // The id of a given name, or kNone.
  uint32_t name(const std::string& w) const {
    const auto it = name_ids_.find(w);
    return it == name_ids_.end() ? kNone : it->second;
  }

 private:
  uint32_t place_of(const std::string& text, std::vector<Place>& places, std::unordered_map<std::string, uint32_t>& seen) {
    if (const auto it = seen.find(text); it != seen.end()) return it->second;
    const auto id = static_cast<uint32_t>(places.size());
    Place& p = places.emplace_back();
    p.text = text;
    p.words = place_words(text);
    for (const std::string& w : p.words) {
      p.ids.push_back(place_ids_.try_emplace(w, static_cast<uint32_t>(place_ids_.size())).first->second);
      p.counts = p.counts || w.size() >= kMinMatchBytes;
    }
    seen.emplace(text, id);
    return id;
  }

  uint32_t field_id(const std::string& text, std::unordered_map<std::string, uint32_t>& seen) {
    if (const auto it = seen.find(text); it != seen.end()) return it->second;
    const auto id = static_cast<uint32_t>(name_fields_.size());
    NameField& f = name_fields_.emplace_back();
    f.text = text;
    if (auto word = name_word(text)) {
      f.name = name_ids_.try_emplace(*word, static_cast<uint32_t>(names_.size())).first->second;
      if (f.name == names_.size()) names_.push_back(std::move(*word));
    }
    seen.emplace(text, id);
    return id;
  }

  std::vector<Job> jobs_;
  std::vector<Place> venues_;
  std::vector<Place> halls_;
  std::vector<NameField> name_fields_;
  std::vector<std::string> names_;
  std::unordered_map<std::string, uint32_t> place_ids_;
  std::unordered_map<std::string, uint32_t> name_ids_;
};

// The index of the register last searched, or a new one when these jobs are another
// register. Searches run on several threads at once: the index is never changed once
// built, and only the pointer to the one kept is swapped, under its own lock.
std::shared_ptr<const RegisterIndex> index_of(const std::vector<Wedding>& jobs) {
  static std::mutex mutex;
  static std::shared_ptr<const RegisterIndex> kept;
  std::shared_ptr<const RegisterIndex> last;
  {
    std::lock_guard<std::mutex> lock(mutex);
    last = kept;
  }
  if (last && last->fits(jobs)) return last;
  auto fresh = std::make_shared<const RegisterIndex>(jobs, false);
  std::lock_guard<std::mutex> lock(mutex);
  kept = fresh;
  return fresh;
}

// How every job of the index fits one message, part by part (see JobFit), each distinct
// venue and hall judged once. `jobs` are the ones the index was built from.
template <typename Each>
void fit_each(const RegisterIndex& index, std::span<const Wedding> jobs, MessageWords& m, Each&& each) {
  using Place = RegisterIndex::Place;
  constexpr uint32_t kNone = RegisterIndex::kNone;
  // The place words the message holds (alone or with a place's ending).
  std::vector<char> place_named(index.place_word_count(), 0);
  m.for_each_place_word([&](const std::string& w) {
    if (const uint32_t id = index.place_word(w); id != kNone) place_named[id] = 1;
  });
  auto all_named = [&](const Place& p) {
    return std::all_of(p.ids.begin(), p.ids.end(), [&](uint32_t id) { return place_named[id] != 0; });
  };
  // A venue's name that holds a given name, written whole, takes its words from the names.
  for (const Place& v : index.venues()) {
    if (v.holds_name && !v.words.empty() && all_named(v) && m.has_phrase(v.words)) m.claim_place(v.words);
  }
  // The given names the message holds, outside the places it names and the titled names.
  std::vector<char> name_named(index.names().size(), 0);
  m.for_each_name_word([&](const std::string& w) {
    if (const uint32_t id = index.name(w); id != kNone) name_named[id] = 1;
  });

  // The venue's points: all its words named, or one word that tells it and no other venue
  // has; else kVenuePartPoints per telling word named.
  struct VenueFit {
    double points = 0;
    bool short_form = false;
  };
  std::vector<VenueFit> venue_fits(index.venues().size());
  for (size_t v = 0; v < index.venues().size(); ++v) {
    const Place& p = index.venues()[v];
    if (!p.counts) continue;
    bool all = true;
    bool short_form = false;
    double parts = 0;
    for (size_t k = 0; k < p.words.size(); ++k) {
      if (!place_named[p.ids[k]]) {
        all = false;
        continue;
      }
      // A kind of place, an everyday word or a name is no sign of the venue: a customer
      // writes "düğün tarihi", "güzel" or "Ali Bey" without meaning "Tarihi Gümrük
      // Binası", "Güzel Sanatlar Kulübü" or "Ali Bey Köşkü".
      if (!p.telling[k]) continue;
      parts += kVenuePartPoints;
      if (p.short_form[k]) short_form = true;
    }
    // A venue whose words are all such words is meant only where its whole name stands
    // together («Beyaz Köşk'te»), not where its words are scattered over the message.
    if (all && parts == 0) all = m.has_phrase(p.words);
    if (all || short_form) {
      venue_fits[v] = {kVenuePoints, !all};
    } else {
      venue_fits[v] = {std::min(parts, kVenuePartCap), false};
    }
  }
  // Whether every word of the hall is named (a hall of long enough words only).
  std::vector<char> hall_named(index.halls().size(), 0);
  for (size_t h = 0; h < index.halls().size(); ++h) hall_named[h] = index.halls()[h].counts && all_named(index.halls()[h]);

  const std::vector<std::string>& names = index.names();
  auto name_of = [&](uint32_t field) {
    return field == kNone ? kNone : index.name_fields()[field].name;
  };
  for (size_t i = 0; i < jobs.size(); ++i) {
    const Wedding& job = jobs[i];
    const RegisterIndex::Job& j = index.jobs()[i];
    JobFit f;
    f.other_year = of_another_year(job.date, m.written_year());
    if (m.date()) {
      f.date = message_date_points(job.date, *m.date());
    } else if (m.parsed_date()) {
      f.date = score_date_match(job.date, *m.parsed_date());
    }
    f.venue = venue_fits[j.venue].points;
    f.venue_by_short_form = venue_fits[j.venue].short_form;
    // A hall named only by such words ("Beyaz", "Büyük Salon") counts beside its venue.
    if (j.hall != kNone && hall_named[j.hall] && (index.halls()[j.hall].any_telling || f.venue >= kVenuePoints))
      f.hall = kHallFoundPoints;
    if (const uint32_t b = name_of(j.bride); b != kNone && name_named[b] && !m.contradicts_bride(names[b]))
      f.bride = kNamePoints;
    if (const uint32_t g = name_of(j.groom); g != kNone && name_named[g] && !m.contradicts_groom(names[g]))
      f.groom = kNamePoints;
    each(i, f);
  }
}

// A job that passed the threshold, by its place in the list: the record itself is copied
// only once it is known to be returned, and sorting moves these small entries, not jobs.
struct Scored {
  size_t job;
  double score;
  JobFit fit;
};

// The jobs that fit the message from kSearchThreshold, best first, without the ones the
// best dominates within the lead; a job of another year than the message writes never.
std::vector<WeddingSearchResult> search_by_words(const std::vector<Wedding>& jobs, MessageWords m) {
  const std::shared_ptr<const RegisterIndex> index = index_of(jobs);
  std::vector<Scored> scored;
  fit_each(*index, jobs, m, [&](size_t i, const JobFit& fit) {
    const double s = fit.total();
    if (!fit.other_year && s >= kSearchThreshold) scored.push_back(Scored{i, s, fit});
  });
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<WeddingSearchResult> out;
  out.reserve(scored.size());
  for (size_t i = 0; i < scored.size(); ++i) {
    const bool near = i > 0 && scored[0].score - scored[i].score < kClearLeadPoints;
    if (near && scored[0].fit.dominates(scored[i].fit)) continue;
    out.push_back(WeddingSearchResult{jobs[scored[i].job], scored[i].score});
  }
  return out;
}
}  // namespace

std::string normalize_date(std::string_view text) {
  if (auto found = find_date(text)) return *found;
  return std::string(trim(text));
}

bool extract_date_raw(std::string_view lower_text) {
  if (find_month(lower_text) != nullptr) return true;
  if (std::none_of(lower_text.begin(), lower_text.end(), is_ascii_digit)) return false;
  if (lower_text.find_first_of("./-") != std::string_view::npos) return true;
  if (word_count(lower_text) > 3) return false;
  int runs = 0;
  bool in_run = false;
  for (char c : lower_text) {
    if (is_ascii_digit(c)) {
      if (!in_run) ++runs;
      in_run = true;
    } else {
      in_run = false;
    }
  }
  return runs >= 2;
}

bool is_date_like(std::string_view text) {
  if (!extract_date_raw(lower(text))) return false;
  return remove_date_tokens(text).size() < 3;
}

std::string remove_date_tokens(std::string_view text) {
  std::string s(text);
  for (const MonthName& row : kMonthNames) s = replace_month(s, row.form);
  for (const MonthName& row : kMonthNames) s = replace_month(s, row.capitalised);
  std::string out;
  for (std::string_view word : turkish::split_words(s)) {
    const bool date_number = all_ascii_digits(word) && (word.size() <= 2 || word.size() == 4);
    if (date_number) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

std::string_view searched_part(std::string_view message) {
  if (message.size() <= kSearchedBytesPerMessage) return message;
  // Back to the start of a character, then to the white space before the cut word, so that
  // neither a character nor a word is cut in two.
  size_t end = kSearchedBytesPerMessage;
  while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) --end;
  const std::string_view head = message.substr(0, end);
  for (size_t i = head.size(); i > 0; --i) {
    const auto c = static_cast<unsigned char>(head[i - 1]);
    if (c < 0x80 && turkish::is_unicode_space(c)) {
      const std::string_view cut = head.substr(0, i - 1);
      if (!trim(cut).empty()) return cut;
      break;  // only white space before the one long word: cut the word instead
    }
  }
  return head;
}

ParsedMessage parse_customer_message(std::string_view text) {
#ifdef VELLANO_TEST_BUILD
  // A long text parsed under the database mutex stalls every other user of the database;
  // in test builds that is a bug that must not go unnoticed.
  if (db::current_thread_holds_db()) {
    support::log_line("wedding::search::parse_customer_message called while the database mutex is held");
    std::abort();
  }
  for (size_t seen = g_longest_parsed.load(); text.size() > seen && !g_longest_parsed.compare_exchange_weak(seen, text.size());) {
  }
#endif
  ParsedMessage p;
  const std::string t(trim(text));
  const std::string l = lower(t);

  if (extract_date_raw(l)) {
    p.date_raw = t;
    // Sizes, durations and times hold no day («2.5 GB, 14 Haziran» is the 14th).
    const std::optional<std::string> plain = without_quantities(t);
    const std::string_view dated = plain ? std::string_view(*plain) : std::string_view(t);
    std::optional<std::string> found = find_date(dated);
    if (!found) found = numeric_date_inside(dated);
    p.date = found ? std::move(*found) : t;
  }

  const words::List keywords = words::venue_keywords();
  const bool keyword = std::any_of(keywords.begin(), keywords.end(), [&](std::string_view k) { return contains(l, k); });
  const std::string r = remove_date_tokens(t);
  if (keyword) {
    p.venue = r.size() >= 3 ? r : t;
  } else if (r.size() >= 3 && !is_date_like(r)) {
    const auto words = turkish::split_words(r);
    const bool several = words.size() >= 2 &&
                         std::any_of(words.begin(), words.end(), [](std::string_view w) { return w.size() > 2; });
    const bool one_long = words.size() == 1 && r.size() > 3;
    if (several || one_long) p.venue = r;
  }

  std::string rest = t;
  if (p.venue) rest = VenueRemover(*p.venue).apply(t);
  const std::string names(trim(remove_date_tokens(rest)));
  if (names.size() >= 3 && !is_date_like(names)) p.names = names;
  return p;
}

std::optional<MessageDate> find_message_date(std::string_view text) {
  return message_date_of(text, turkish::match_words(text));
}

bool JobFit::dominates(const JobFit& o) const {
  const bool at_least = date >= o.date && venue >= o.venue && hall >= o.hall && bride >= o.bride && groom >= o.groom;
  return at_least && total() > o.total();
}

JobFit job_fit(const Wedding& job, std::string_view message) {
  const ParsedMessage p = parse_customer_message(message);
  MessageWords m(message, p.date);
  const std::span<const Wedding> one(&job, 1);
  JobFit fit;
  fit_each(RegisterIndex(one, true), one, m, [&](size_t, const JobFit& f) { fit = f; });
  return fit;
}

double score_date_match(std::string_view a, std::string_view b) {
  if (a == b) return kSameDatePoints;
  std::string_view a_month, a_day, b_month, b_day;
  if (year_month_day_parts(a, a_month, a_day) && year_month_day_parts(b, b_month, b_day) && a_month == b_month) {
    return a_day == b_day ? kSameDayOtherYearPoints : kSameMonthPoints;
  }
  if (!long_enough(a) || !long_enough(b)) return 0;
  return (contains(a, b) || contains(b, a)) ? kSameMonthPoints : 0;
}

double score_hall_match(std::string_view hall, std::string_view text) {
  if (!long_enough(hall) || trim(text).empty()) return 0;
  return hall_points(lower(hall), Haystack(lower(text)));
}

double score_wedding(const Wedding& wedding, const std::optional<std::string>& date,
                     const std::optional<std::string>& venue, const std::optional<std::string>& names) {
  return Query(date, venue, names).score(wedding);
}

std::vector<WeddingSearchResult> search_weddings(db::Connection& conn, const std::optional<std::string>& date,
                                                 const std::optional<std::string>& venue,
                                                 const std::optional<std::string>& names) {
  const Query query(date, venue, names);
  return score_all(repository::list_weddings(conn, std::nullopt), kSearchThreshold,
                   [&](const Wedding& job) { return query.score(job); });
}

std::vector<WeddingSearchResult> search_weddings_from_message(db::Connection& conn, std::string_view message) {
  return search_jobs_from_message(repository::list_weddings(conn, std::nullopt), message);
}

std::vector<WeddingSearchResult> search_jobs_from_message(const std::vector<Wedding>& jobs, std::string_view message) {
  const ParsedMessage p = parse_customer_message(message);
  MessageWords words(message, p.date);
  // A message that writes another year than a job's is not about that job, whichever
  // way it is searched.
  const std::optional<int> year = words.written_year();

  std::vector<WeddingSearchResult> found = search_by_words(jobs, std::move(words));
  if (!found.empty()) return found;

  if (p.date) {
    found = score_all(jobs, kSearchThreshold, [&](const Wedding& job) {
      return of_another_year(job.date, year) ? 0.0 : score_date_match(job.date, *p.date);
    });
    if (!found.empty()) return found;
  }

  const Haystack m(lower(message));
  if (word_count(m.text()) < 2) return {};
  std::unordered_map<std::string_view, std::vector<std::string>> long_words;  // per venue text
  return score_all(jobs, kFreeTextThreshold, [&](const Wedding& job) {
    if (of_another_year(job.date, year)) return 0.0;
    auto it = long_words.find(job.venue);
    if (it == long_words.end()) it = long_words.emplace(job.venue, free_text_venue_words(job.venue)).first;
    return score_free_text(job, it->second, m);
  });
}

#ifdef VELLANO_TEST_BUILD
namespace testing {
size_t longest_parsed() { return g_longest_parsed.load(); }
void reset_longest_parsed() { g_longest_parsed.store(0); }
}  // namespace testing
#endif

}  // namespace vellano::wedding::search
