#include "wedding/search.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "turkish/text.h"
#include "wedding/repository.h"

namespace vellano::wedding::search {
namespace {

using db::models::Wedding;
using db::models::WeddingSearchResult;

struct MonthRow {
  std::string_view form;
  std::string_view month;
};

constexpr std::array<MonthRow, 18> kMonths{{
    {"ocak", "01"},   {"şubat", "02"},  {"subat", "02"},   {"mart", "03"},
    {"nisan", "04"},  {"mayıs", "05"},  {"mayis", "05"},   {"haziran", "06"},
    {"temmuz", "07"}, {"ağustos", "08"}, {"agustos", "08"}, {"eylül", "09"},
    {"eylul", "09"},  {"ekim", "10"},   {"kasım", "11"},   {"kasim", "11"},
    {"aralık", "12"}, {"aralik", "12"},
}};

constexpr std::array<std::string_view, 18> kCapitalisedMonths{
    "Ocak",    "Şubat",   "Subat", "Mart",  "Nisan", "Mayıs", "Mayis", "Haziran", "Temmuz",
    "Ağustos", "Agustos", "Eylül", "Eylul", "Ekim",  "Kasım", "Kasim", "Aralık",  "Aralik",
};

constexpr std::array<std::string_view, 13> kVenueKeywords{
    "hotel", "otel",  "salon",  "düğün",  "dugun",  "villa", "bahçe",
    "bahce", "resort", "palace", "garden", "davet", "balo",
};

// Job fields and search texts shorter than this (after trimming) take no part in a
// substring match: an empty or two-letter field is contained in nearly every message.
constexpr size_t kMinMatchBytes = 3;

std::string lower(std::string_view s) { return turkish::unicode_lowercase(s); }

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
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

std::string remove_all(std::string text, std::string_view piece) {
  if (piece.empty()) return text;
  for (size_t pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos)) {
    text.erase(pos, piece.size());
  }
  return text;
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

int current_utc_year() {
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return static_cast<int>(std::chrono::year_month_day{today}.year());
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool real_date(int y, int m, int d) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  const int last = (m == 2 && is_leap(y)) ? 29 : kDays[static_cast<size_t>(m - 1)];
  return d <= last;
}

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

// The numeric forms: "%Y-%m-%d", then "%d.%m.%Y", "%d/%m/%Y" and "%d-%m-%Y", each over the
// whole text with a four-digit year and one- or two-digit day and month.
std::optional<std::string> numeric_date(std::string_view t) {
  auto finish = [](int y, int m, int d) -> std::optional<std::string> {
    if (!real_date(y, m, d)) return std::nullopt;
    return fmt::format("{:04}-{:02}-{:02}", y, m, d);
  };
  {
    size_t i = 0;
    const int y = read_number(t, i, 4, 4);
    if (y >= 0 && read_char(t, i, '-')) {
      const int m = read_number(t, i, 1, 2);
      if (m >= 0 && read_char(t, i, '-')) {
        const int d = read_number(t, i, 1, 2);
        if (d >= 0 && i == t.size()) {
          if (auto out = finish(y, m, d)) return out;
        }
      }
    }
  }
  for (char sep : {'.', '/', '-'}) {
    size_t i = 0;
    const int d = read_number(t, i, 1, 2);
    if (d < 0 || !read_char(t, i, sep)) continue;
    const int m = read_number(t, i, 1, 2);
    if (m < 0 || !read_char(t, i, sep)) continue;
    const int y = read_number(t, i, 4, 4);
    if (y < 0 || i != t.size()) continue;
    if (auto out = finish(y, m, d)) return out;
  }
  return std::nullopt;
}

template <typename Score>
std::vector<WeddingSearchResult> score_all(db::Connection& conn, double threshold, Score&& score) {
  std::vector<Wedding> jobs = repository::list_weddings(conn, std::nullopt);
  std::vector<WeddingSearchResult> results;
  for (Wedding& job : jobs) {
    const double s = score(job);
    if (s >= threshold) results.push_back(WeddingSearchResult{std::move(job), s});
  }
  std::stable_sort(results.begin(), results.end(),
                   [](const WeddingSearchResult& a, const WeddingSearchResult& b) { return a.score > b.score; });
  return results;
}

double score_free_text(const Wedding& job, std::string_view m) {
  double s = 0;
  if (long_enough(job.venue)) {
    const std::string jv = lower(job.venue);
    if (contains(m, jv)) {
      s += 30;
    } else {
      for (std::string_view word : turkish::split_words(jv)) {
        if (word.size() >= 6 && contains(m, word)) {
          s += 15;
          break;
        }
      }
    }
  }
  if (present_field(job.bride_name) && contains(m, lower(*job.bride_name))) s += 20;
  if (present_field(job.groom_name) && contains(m, lower(*job.groom_name))) s += 20;
  return s;
}

}  // namespace

std::string normalize_date(std::string_view text) {
  const std::string l = lower(text);
  for (const MonthRow& row : kMonths) {
    if (!contains_month(l, row.form)) continue;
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
    if (!day) break;
    int year = 0;
    for (std::string_view piece : pieces) {
      const std::string d = digits_of(piece);
      if (d.size() == 4) {
        const int v = std::stoi(d);
        if (v >= 2020 && v <= 2035) {
          year = v;
          break;
        }
      }
    }
    if (year == 0) year = current_utc_year();
    return fmt::format("{}-{}-{:02}", year, row.month, *day);
  }
  const std::string_view t = trim(text);
  if (auto numeric = numeric_date(t)) return *numeric;
  return std::string(t);
}

bool extract_date_raw(std::string_view lower_text) {
  for (const MonthRow& row : kMonths) {
    if (contains_month(lower_text, row.form)) return true;
  }
  if (lower_text.find_first_of("./-") != std::string_view::npos) return true;
  if (std::none_of(lower_text.begin(), lower_text.end(), is_ascii_digit)) return false;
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
  for (const MonthRow& row : kMonths) s = replace_month(s, row.form);
  for (std::string_view form : kCapitalisedMonths) s = replace_month(s, form);
  std::string out;
  for (std::string_view word : turkish::split_words(s)) {
    const bool date_number = all_ascii_digits(word) && (word.size() <= 2 || word.size() == 4);
    if (date_number) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

ParsedMessage parse_customer_message(std::string_view text) {
  ParsedMessage p;
  const std::string t(trim(text));
  const std::string l = lower(t);

  if (extract_date_raw(l)) {
    p.date_raw = t;
    p.date = normalize_date(t);
  }

  const bool keyword = std::any_of(kVenueKeywords.begin(), kVenueKeywords.end(),
                                   [&](std::string_view k) { return contains(l, k); });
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
  if (p.venue) {
    for (std::string_view word : turkish::split_words(*p.venue)) rest = remove_all(std::move(rest), word);
  }
  const std::string names(trim(remove_date_tokens(rest)));
  if (names.size() >= 3 && !is_date_like(names)) p.names = names;
  return p;
}

double score_date_match(std::string_view a, std::string_view b) {
  if (a == b) return 40;
  auto split = [](std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
      if (i == s.size() || s[i] == '-') {
        parts.push_back(s.substr(start, i - start));
        start = i + 1;
      }
    }
    return parts;
  };
  const auto pa = split(a);
  const auto pb = split(b);
  if (pa.size() == 3 && pb.size() == 3 && pa[1] == pb[1]) return pa[2] == pb[2] ? 35 : 20;
  if (!long_enough(a) || !long_enough(b)) return 0;
  return (contains(a, b) || contains(b, a)) ? 20 : 0;
}

double score_hall_match(std::string_view hall, std::string_view text) {
  if (!long_enough(hall) || trim(text).empty()) return 0;
  const std::string h = lower(hall);
  const std::string t = lower(text);
  if (h == t) return 20;
  return (contains(h, t) || contains(t, h)) ? 15 : 0;
}

double score_wedding(const Wedding& wedding, const std::optional<std::string>& date,
                     const std::optional<std::string>& venue, const std::optional<std::string>& names) {
  double score = 0;
  if (given(date)) score += score_date_match(wedding.date, normalize_date(*date));

  if (given(venue) && !is_date_like(*venue)) {
    if (long_enough(wedding.venue)) {
      const std::string v = lower(*venue);
      const std::string jv = lower(wedding.venue);
      if (contains(jv, v) || contains(v, jv)) {
        score += 30;
      } else {
        std::vector<std::string_view> counted;
        for (std::string_view word : turkish::split_words(v)) {
          if (word.size() < 3 || std::find(counted.begin(), counted.end(), word) != counted.end()) continue;
          counted.push_back(word);
          if (contains(jv, word)) score += 10;
        }
      }
    }
    if (wedding.hall) score += score_hall_match(*wedding.hall, *venue);
  }

  if (given(names) && !is_date_like(*names)) {
    const std::string n = lower(*names);
    if (present_field(wedding.bride_name) && contains(n, lower(*wedding.bride_name))) score += 15;
    if (present_field(wedding.groom_name) && contains(n, lower(*wedding.groom_name))) score += 15;
    if (wedding.hall) score += score_hall_match(*wedding.hall, *names);
  }
  return score;
}

std::vector<WeddingSearchResult> search_weddings(db::Connection& conn, const std::optional<std::string>& date,
                                                 const std::optional<std::string>& venue,
                                                 const std::optional<std::string>& names) {
  return score_all(conn, 25, [&](const Wedding& job) { return score_wedding(job, date, venue, names); });
}

std::vector<WeddingSearchResult> search_weddings_from_message(db::Connection& conn, std::string_view message) {
  const ParsedMessage p = parse_customer_message(message);
  std::vector<WeddingSearchResult> found = search_weddings(conn, p.date_raw, p.venue, p.names);
  if (!found.empty()) return found;

  if (p.date) {
    found = score_all(conn, 25, [&](const Wedding& job) { return score_date_match(job.date, *p.date); });
    if (!found.empty()) return found;
  }

  const std::string m = lower(message);
  if (word_count(m) < 2) return {};
  return score_all(conn, 35, [&](const Wedding& job) { return score_free_text(job, m); });
}

}  // namespace vellano::wedding::search
