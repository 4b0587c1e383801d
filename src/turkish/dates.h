// The Turkish month names and the calendar check that every date reader shares (customer
// messages, folder names, contact files).
//
// Everything here is pure, keeps no state, never throws and may run on any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace vellano::turkish {

// One spelling of a month name: its lower-case form, the same form with a capital first
// letter, and the month's number (1-12).
struct MonthName {
  std::string_view form;
  std::string_view capitalised;
  int month;
};

// The 18 spellings, in the order every reader searches them: a month whose name has
// Turkish letters comes first with them and then without them ("şubat", "subat").
inline constexpr std::array<MonthName, 18> kMonthNames{{
    {"ocak", "Ocak", 1},       {"şubat", "Şubat", 2},     {"subat", "Subat", 2},
    {"mart", "Mart", 3},       {"nisan", "Nisan", 4},     {"mayıs", "Mayıs", 5},
    {"mayis", "Mayis", 5},     {"haziran", "Haziran", 6}, {"temmuz", "Temmuz", 7},
    {"ağustos", "Ağustos", 8}, {"agustos", "Agustos", 8}, {"eylül", "Eylül", 9},
    {"eylul", "Eylul", 9},     {"ekim", "Ekim", 10},      {"kasım", "Kasım", 11},
    {"kasim", "Kasim", 11},    {"aralık", "Aralık", 12},  {"aralik", "Aralik", 12},
}};

// True for a real date of the proleptic Gregorian calendar: month 1-12 and a day from 1 to
// the month's last (29 February only in leap years).
bool is_calendar_date(int year, int month, int day);

// The text with the four Turkish and English "i" letters made one: "ı" becomes "i", and the
// combining dot above (U+0307) that follows an "i" is dropped. Meant for a text already
// lower-cased with the plain Unicode mapping, so that «HAZİRAN» («hazi̇ran») and «HAZIRAN»
// («haziran») both read as "haziran" when month names are looked for. Other bytes, invalid
// UTF-8 included, are kept as they are.
std::string fold_dotted_i(std::string_view lower_text);

}  // namespace vellano::turkish
