// The word lists the search of a customer's message reads by: the endings Turkish puts on
// a name or a place, the words that name a kind of place, the everyday words and the
// common given names a customer writes in their own sense, the titles said after a name,
// the month names and the units of sizes and durations.
//
// Unless said otherwise the words are as turkish::match_words gives them (lower case,
// Turkish letters folded to ASCII). The lists are fixed; every function is pure, never
// throws and may run on any thread.
#pragma once

#include <span>
#include <string_view>
#include <utility>

namespace vellano::wedding::search::words {

using List = std::span<const std::string_view>;

// Texts that mark a venue wherever they stand in a message lower-cased by plain Unicode
// rules, inside other words too ("otel", "salon", "düğün", "balo"...).
List venue_keywords();

// Endings a customer writes straight after a name, without an apostrophe («Ayşenin»,
// «Mehmetle»); none of them makes one common given name out of another.
List name_endings();

// The endings of a place («Çırağandaki», «Sarayında», «Feriyede»), the names' ones too.
List place_endings();

// The twelve month names with their months (1 to 12).
std::span<const std::pair<std::string_view, int>> folded_months();

// The long units of a size or a duration ("dakika", "megabayt"...), which may carry an
// ending ("dakikalık", "saniyede").
List long_units();

// A short unit of a size or a duration, written as a word of its own ("gb", "dk", "sn").
bool is_short_unit(std::string_view w);

// A title said right after a given name to speak of someone with respect ("bey",
// "hanim", "beyefendi"), with the endings it takes («Beyin», «Hanımefendiye»).
bool is_title_after_name(std::string_view w);

// A word written after "gelin" or "damat" that is not the name it introduces ("adi",
// "olarak", "ve"...).
bool is_role_filler(std::string_view w);

// A word that names a kind of place, not a place ("otel", "salonu", "kosk", "bahcesi").
bool is_generic_place(std::string_view w);

// A common Turkish given name.
bool is_given_name(std::string_view w);

// A word a customer writes in its ordinary sense ("tarihi", "guzel", "beyaz", "bey"...) or
// a common given name.
bool is_ordinary_word(std::string_view w);

}  // namespace vellano::wedding::search::words
