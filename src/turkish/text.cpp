/*
 * Turkish-aware text helpers over UTF-8: trimming, splitting, lower-casing, title-casing and
 * folding words for matching. They walk the text by byte index, decoding through next_code_point,
 * and the case mappings go through ICU one character at a time, with ASCII and the Turkish i
 * letters handled by hand where the root mapping would be slower or different. Ill-formed bytes
 * never raise an error: the case functions copy them, while match_words ends a word at them. No
 * state is kept between calls, and functions that return string views point into the caller's
 * text, which must outlive them.
 */
#include "turkish/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace vellano::turkish {
namespace {

constexpr char32_t kCapitalDottedI = 0x0130;
constexpr char32_t kSmallDotlessI = 0x0131;

// One step of UTF-8 decoding from text[i]. Returns the scalar value, or -1 for an
// ill-formed sequence; i moves past what was read either way.
int32_t next_code_point(std::string_view text, int32_t& i) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  UChar32 c = 0;
  // U8_NEXT reads the byte at i before checking anything, so callers must ensure that i is below
  // the length.
  U8_NEXT(s, i, length, c);
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  // The unsafe macro checks neither the buffer nor the value; U8_MAX_LENGTH bytes are enough for
  // any scalar value.
  U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), n, static_cast<UChar32>(c));
  out.append(buf, static_cast<size_t>(n));
}

void append_utf16(std::string& out, const UChar* units, int32_t length) {
  int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    // Joins a surrogate pair into one code point, so a character beyond U+FFFF comes out as one
    // UTF-8 sequence and not two halves.
    U16_NEXT(units, i, length, c);
    append_utf8(out, static_cast<char32_t>(c));
  }
}

enum class Case { Lower, Upper };

// The full case mapping of one scalar value in the root locale, as UTF-16 units. Applied
// to a lone character, so no context-sensitive rule can fire.
int32_t map_one(char32_t c, Case which, UChar* dest, int32_t capacity) {
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = which == Case::Lower ? u_strToLower(dest, capacity, src, src_len, "", &status)
                                   : u_strToUpper(dest, capacity, src, src_len, "", &status);
  // When the mapping fails or does not fit, the character stands for itself; dest therefore needs
  // room for at least two units.
  if (U_FAILURE(status) || n > capacity) {
    n = 0;
    U16_APPEND_UNSAFE(dest, n, static_cast<UChar32>(c));
  }
  return n;
}

void append_lower(std::string& out, char32_t c) {
  // One character can map to several: U+0130 lower-cases here to "i" plus the combining dot
  // U+0307, two units.
  UChar buf[8];
  int32_t n = map_one(c, Case::Lower, buf, 8);
  append_utf16(out, buf, n);
}

// The first character of the full upper-case form (ß gives S, a character without an
// upper-case form gives itself).
char32_t first_upper(char32_t c) {
  UChar buf[8];
  int32_t n = map_one(c, Case::Upper, buf, 8);
  if (n == 0) return c;
  int32_t i = 0;
  UChar32 first = 0;
  U16_NEXT(buf, i, n, first);
  return static_cast<char32_t>(first);
}

// The flag decides only the i letters: with Turkish rules "IŞIK" gives "ışık", without them
// "işik". Likewise "İ" gives a plain "i" with them, and "i" plus U+0307 without, the form that
// fold_dotted_i reduces.
std::string lower_with(std::string_view text, bool turkish_rules) {
  std::string out;
  out.reserve(text.size());
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  while (i < length) {
    const int32_t start = i;
    const auto byte = static_cast<unsigned char>(text[static_cast<size_t>(i)]);
    if (byte < 0x80) {
      ++i;
      if (byte >= 'A' && byte <= 'Z') {
        if (turkish_rules && byte == 'I') {
          // The result may be longer than the input, since the one-byte "I" becomes a two-byte
          // "ı"; the reserve above is only a first estimate.
          append_utf8(out, kSmallDotlessI);
        } else {
          out.push_back(static_cast<char>(byte - 'A' + 'a'));
        }
      } else {
        out.push_back(static_cast<char>(byte));
      }
      continue;
    }
    const int32_t c = next_code_point(text, i);
    if (c < 0) {
      // The bytes from start to i are the ill-formed sequence, copied unchanged so that no input
      // is lost.
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    } else if (turkish_rules && static_cast<char32_t>(c) == kCapitalDottedI) {
      out.push_back('i');
    } else {
      append_lower(out, static_cast<char32_t>(c));
    }
  }
  return out;
}

bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }

bool is_word_break(char32_t c) { return c == U'-' || c == U'_' || is_unicode_space(c); }

}  // namespace

bool is_unicode_space(char32_t c) {
  // The ASCII members of White_Space, answered without a table look-up: the text helpers
  // ask this for every character of a message.
  if (c < 0x80) return c == U' ' || (c >= U'\t' && c <= U'\r');
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

std::string_view trim_unicode_space(std::string_view text) {
  // From each end only as far as the first character that is not white space; an
  // ill-formed byte counts as such a character.
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t i = begin;
    const int32_t c = next_code_point(text, i);
    if (c < 0 || !is_unicode_space(static_cast<char32_t>(c))) break;
    begin = i;
  }
  int32_t end = length;
  while (end > begin) {
    // U8_PREV moves a copy of the index and never goes below begin; end follows only once the
    // character proves to be white space. For a text of white space alone, begin has already
    // reached the end and this loop does not run.
    int32_t i = end;
    UChar32 c = 0;
    U8_PREV(s, begin, i, c);
    if (c < 0 || !is_unicode_space(static_cast<char32_t>(c))) break;
    end = i;
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

// Runs of white space give no empty words, and an ill-formed sequence counts as part of a word.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  // The byte where the open word began, or -1 between words.
  int32_t word_start = -1;
  while (i < length) {
    const int32_t start = i;
    const int32_t c = next_code_point(text, i);
    const bool space = c >= 0 && is_unicode_space(static_cast<char32_t>(c));
    if (space) {
      if (word_start >= 0) {
        words.push_back(text.substr(static_cast<size_t>(word_start), static_cast<size_t>(start - word_start)));
        word_start = -1;
      }
    } else if (word_start < 0) {
      word_start = start;
    }
  }
  // A word that reaches the end of the text has no space after it to close it.
  if (word_start >= 0) words.push_back(text.substr(static_cast<size_t>(word_start)));
  return words;
}

std::string lowercase(std::string_view text) { return lower_with(text, true); }

// Reduces text to lower-case words without Turkish accents, so that different spellings compare
// equal: "Çiğdem'in 2" gives "cigdem", "in" and "2". Anything that is not a letter, digit or
// combining mark ends a word.
std::vector<std::string> match_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    // A moved-from string has an unspecified value, so it is emptied before the next word.
    word.clear();
  };
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  while (i < length) {
    const auto byte = static_cast<unsigned char>(text[static_cast<size_t>(i)]);
    if (byte < 0x80) {
      ++i;
      if (byte >= 'A' && byte <= 'Z') {
        word.push_back(static_cast<char>(byte - 'A' + 'a'));
      } else if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')) {
        word.push_back(static_cast<char>(byte));
      } else {
        flush();
      }
      continue;
    }
    const int32_t c = next_code_point(text, i);
    if (c < 0) {
      flush();
      continue;
    }
    const auto ch = static_cast<char32_t>(c);
    // This must come before the u_isalnum test, which a mark fails and which would cut the word in
    // two. Skipping the mark makes "u" followed by U+0308 read as "u", just as the single letter
    // "ü" does.
    if ((U_GET_GC_MASK(c) & U_GC_M_MASK) != 0) continue;  // a combining mark belongs to its letter
    if (!u_isalnum(c)) {
      flush();
      continue;
    }
    // Each continue here goes on with the while loop, so append_lower below sees only characters
    // outside this table; "É" becomes "é" and keeps its accent.
    switch (ch) {
      case U'ç': case U'Ç': word.push_back('c'); continue;
      case U'ğ': case U'Ğ': word.push_back('g'); continue;
      case U'ı': case U'İ': case U'î': case U'Î': word.push_back('i'); continue;
      case U'ö': case U'Ö': word.push_back('o'); continue;
      case U'ş': case U'Ş': word.push_back('s'); continue;
      case U'ü': case U'Ü': case U'û': case U'Û': word.push_back('u'); continue;
      case U'â': case U'Â': word.push_back('a'); continue;
      default: break;
    }
    append_lower(word, ch);
  }
  flush();
  return words;
}

std::string unicode_lowercase(std::string_view text) { return lower_with(text, false); }

// A word already in mixed case is kept, so "McDonald" stays; otherwise it is lower-cased by
// Turkish rules and its first letter raised: "ISPARTA" gives "Isparta" and "istanbul" gives
// "İstanbul".
std::string title_case_word(std::string_view word) {
  const std::string_view trimmed = trim_unicode_space(word);
  if (trimmed.empty()) return {};

  int32_t first_end = 0;
  const int32_t first = next_code_point(trimmed, first_end);
  bool has_lower = false;
  bool has_upper_after_first = false;
  // Only ASCII letters count as evidence of mixed case. The scan can go byte by byte because every
  // byte of a longer UTF-8 sequence is 0x80 or above.
  for (size_t k = 0; k < trimmed.size(); ++k) {
    if (is_ascii_lower(trimmed[k])) has_lower = true;
    if (k >= static_cast<size_t>(first_end) && is_ascii_upper(trimmed[k])) has_upper_after_first = true;
  }
  if (first >= 0 && has_lower && has_upper_after_first) return std::string(trimmed);

  const std::string lower = lowercase(trimmed);
  int32_t head_end = 0;
  // The head is decoded again from the lowered text, because lower-casing can change its byte
  // length: "I" takes one byte, "ı" two.
  const int32_t head = next_code_point(lower, head_end);
  std::string out;
  out.reserve(lower.size() + 2);
  if (head < 0) {
    out.append(lower, 0, static_cast<size_t>(head_end));
  } else if (head == 'i') {
    // The root upper-case mapping would turn "i" into "I", so the dotted capital is written by
    // hand.
    append_utf8(out, kCapitalDottedI);
  } else if (static_cast<char32_t>(head) == kSmallDotlessI) {
    out.push_back('I');
  } else {
    append_utf8(out, first_upper(static_cast<char32_t>(head)));
  }
  out.append(lower, static_cast<size_t>(head_end));
  return out;
}

// Hyphens, underscores and white space all become single spaces between the title-cased words:
// "ayşe-nur  YILMAZ" gives "Ayşe Nur Yılmaz".
std::string title_case_words(std::string_view text) {
  std::string out;
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  int32_t piece_start = 0;
  auto flush = [&](int32_t end) {
    // Neighbouring breaks, or one at either end of the text, leave an empty piece, which adds
    // neither a word nor a space.
    if (end <= piece_start) return;
    std::string word = title_case_word(
        text.substr(static_cast<size_t>(piece_start), static_cast<size_t>(end - piece_start)));
    if (word.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out += word;
  };
  while (i < length) {
    const int32_t start = i;
    const int32_t c = next_code_point(text, i);
    if (c >= 0 && is_word_break(static_cast<char32_t>(c))) {
      flush(start);
      // The next piece begins after the break character, which is thereby dropped.
      piece_start = i;
    }
  }
  flush(length);
  return out;
}

}  // namespace vellano::turkish
