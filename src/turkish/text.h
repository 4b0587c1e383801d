// Turkish case rules for names the program shows or stores, and the small Unicode text
// helpers (white space, words, plain lower-casing) that the text matching shares.
//
// Case mappings are applied one Unicode scalar value at a time with ICU's full mappings
// (a character may map to several); no context-sensitive rule applies. Invalid UTF-8 bytes
// are passed through unchanged. Every function is pure, accepts any text (the empty one
// included), never throws and may run on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vellano::turkish {

// Turkish lower case: "I" becomes "ı", "İ" becomes "i", every other character its full
// Unicode lower-case form.
std::string lowercase(std::string_view text);

// One word, trimmed, with a capital first letter ("i" → "İ", "ı" → "I") and the rest in
// Turkish lower case. A word holding an ASCII lower-case letter and an ASCII capital after
// its first character (e.g. «McDonald», «iPhone») is returned trimmed but unchanged.
std::string title_case_word(std::string_view word);

// The words of the text (split at Unicode white space, "-" and "_", empty pieces dropped)
// each through title_case_word, joined by single spaces.
std::string title_case_words(std::string_view text);

// Plain Unicode (root locale) lower case, per character: "I" → "i", "İ" → "i" + U+0307.
std::string unicode_lowercase(std::string_view text);

// True for the characters of Unicode's White_Space property.
bool is_unicode_space(char32_t c);

// The text without leading and trailing Unicode white space (a view into `text`).
std::string_view trim_unicode_space(std::string_view text);

// The maximal runs of characters that are not Unicode white space (views into `text`).
std::vector<std::string_view> split_words(std::string_view text);

// The words of a text the way people's own words are compared with what the studio typed:
// letters and digits only (every other character, the apostrophe included, ends a word, so
// «Ayşe'nin» gives "ayse" and "nin"), in Turkish lower case with the Turkish letters
// written as the plain Latin ones a keyboard without them gives ("ç" → "c", "ğ" → "g",
// "ı" and "İ" → "i", "ö" → "o", "ş" → "s", "ü" → "u"; circumflexed vowels lose the
// circumflex) and combining marks dropped. So «ÇIRAĞAN», «Çırağan» and «ciragan» give the
// same word. Ill-formed bytes end a word.
std::vector<std::string> match_words(std::string_view text);

}  // namespace vellano::turkish
