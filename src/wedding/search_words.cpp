#include "wedding/search_words.h"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace vellano::wedding::search::words {
namespace {

// Texts that mark a venue wherever they stand in a lower-cased message, inside other
// words too («otelde», «salonu», «düğünümüz»).
constexpr std::array<std::string_view, 13> kVenueKeywords{
    "hotel", "otel",  "salon",  "düğün",  "dugun",  "villa", "bahçe",
    "bahce", "resort", "palace", "garden", "davet", "balo",
};

// Turkish endings a customer writes straight after a name, without an apostrophe
// («Ayşenin», «Mehmetle»), as match_words gives them. Endings that would make one common
// name out of another («Emin» + "e", «Nur» + "i", «Can» + "dan», «Ali» + "ye") are left
// out: after an apostrophe any ending is a word of its own.
constexpr std::array<std::string_view, 14> kNameEndings{
    "nin", "nun", "in", "un", "yle", "yla", "le", "la", "yi", "yu", "ni", "nu", "ler", "lar",
};

// The endings of a place («Çırağandaki», «Sarayında», «Feriyede»), the names' ones too.
constexpr std::array<std::string_view, 36> kPlaceEndings{
    "nin", "nun",  "in",   "un",   "yle",   "yla",   "le",   "la",   "yi",   "yu",   "ni",   "nu",
    "de",  "da",   "te",   "ta",   "deki",  "daki",  "teki", "taki", "nde",  "nda",  "ndeki", "ndaki",
    "den", "dan",  "ten",  "tan",  "nden",  "ndan",  "ye",   "ya",   "ne",   "na",   "e",    "a",
};

// Words that name a kind of place, not a place: never a venue's short form, never a
// venue's own points when they are all the message shares with it.
constexpr auto kGenericPlaceWords = std::to_array<std::string_view>({
    "otel",   "oteli",   "hotel",    "salon",   "salonu",  "salonlari", "kir",     "kiri",   "bahce",  "bahcesi",
    "dugun",  "davet",   "balo",     "balosu",  "restoran", "restaurant", "lokanta", "lokantasi", "garden", "palace",
    "resort", "villa",   "the",      "club",    "kulup",   "kulubu",    "ve",      "cafe",   "kafe",   "teras",
    "terasi", "sahil",   "evi",      "bar",     "beach",   "plaj",      "koru",    "korusu", "cadir",  "mekan",
    "kosk",   "kosku",   "konak",    "konagi",  "kasir",   "kasri",     "saray",   "sarayi", "yali",   "yalisi",
    "han",    "hani",    "bina",     "binasi",  "kule",    "kulesi",    "ciftlik", "ciftligi", "malikane", "malikanesi",
    "ev",     "merkezi",
});

// Words a customer writes in their ordinary sense ("düğün tarihi", "güzel fotoğraflar",
// "beyaz gelinlik", "Ali Bey önerdi"), as match_words gives them: a venue whose name holds
// one is not meant by it. They are the words of greetings, thanks and dates, of the day
// and the photographs, the colours and qualities that describe them, and the titles said
// after a name. A word a customer uses mostly for a place ("Gümrük", "Kristal", "Moda")
// is not among them.
constexpr auto kEverydayWords = std::to_array<std::string_view>({
    "tarih",    "tarihi",   "tarihli",  "tarihte",  "guzel",    "beyaz",    "buyuk",    "kucuk",    "yeni",
    "eski",     "mavi",     "yesil",    "kirmizi",  "pembe",    "sari",     "mor",      "siyah",    "lacivert",
    "altin",    "gumus",    "turuncu",  "gri",      "bey",      "beyi",     "hanim",    "hanimi",   "pasa",
    "sultan",   "efendi",   "aga",      "hoca",     "iyi",      "cok",      "mutlu",    "mutluluk", "tatli",
    "sirin",    "hos",      "harika",   "muhtesem", "ozel",     "sade",     "sakin",    "sicak",    "genis",
    "uzun",     "kisa",     "ilk",      "son",      "modern",   "klasik",   "sanat",    "sanatlar", "gun",
    "gunu",     "gece",     "gecesi",   "aksam",    "sabah",    "yaz",      "kis",      "bahar",    "gunes",
    "ay",       "yildiz",   "deniz",    "gol",      "dag",      "orman",    "cicek",    "gul",      "lale",
    "papatya",  "nikah",    "nisan",    "kina",     "soz",      "gelin",    "damat",    "gelinlik", "fotograf",
    "foto",     "album",    "video",    "cekim",    "an",       "ani",      "anilar",   "hatira",   "ask",
    "sevgi",    "kalp",     "hayat",    "dunya",    "masal",    "ruya",     "hayal",    "aile",     "anne",
    "baba",     "kardes",   "arkadas",  "merhaba",  "selam",    "tesekkur", "tesekkurler", "bir",   "ikinci",
    "hediye",   "keyif",    "neseli",   "huzur",    "umut",     "kutlama",  "sevgili",  "dost",     "yuva",
    "bag",
});

// Common Turkish given names, as match_words gives them: a venue's word that is a
// person's name ("Ali Bey Köşkü") is read as that person in a message ("sizi Ali Bey
// önerdi"), not as the venue. The names of the register's own couples are added to them.
constexpr auto kGivenNames = std::to_array<std::string_view>({
    "ali",     "ayse",    "mehmet",  "mustafa", "ahmet",   "fatma",   "emine",   "hatice",  "zeynep",  "elif",
    "merve",   "esra",    "busra",   "selin",   "sule",    "gizem",   "ece",     "ecem",    "ozge",    "derya",
    "asli",    "canan",   "ebru",    "irem",    "huseyin", "hasan",   "ibrahim", "ismail",  "osman",   "yusuf",
    "murat",   "omer",    "emre",    "burak",   "can",     "cagri",   "gorkem",  "oguz",    "kerem",   "serkan",
    "onur",    "baris",   "cem",     "tolga",   "ozlem",   "sibel",   "tugba",   "ozan",    "kemal",   "halil",
    "suleyman", "ramazan", "recep",  "hakan",   "volkan",  "erkan",   "eren",    "mert",    "berk",    "kaan",
    "emir",    "arda",    "efe",     "yigit",   "furkan",  "enes",    "sinan",   "selim",   "sait",    "halim",
    "orhan",   "erdem",   "kadir",   "cengiz",  "levent",  "tarik",   "gokhan",  "fatih",   "yasin",   "yunus",
    "bilal",   "zehra",   "hulya",   "seda",    "sena",    "sevda",   "dilek",   "didem",   "pinar",   "nur",
    "nurcan",  "esma",    "rabia",   "kubra",   "havva",   "hacer",   "meryem",  "songul",  "sevim",   "serap",
    "ayla",    "aylin",   "aysel",   "aynur",   "filiz",   "gulsen",  "nazli",   "melis",   "melike",  "beril",
    "berna",   "buse",    "ceren",   "cansu",   "damla",   "dilara",  "duygu",   "ezgi",    "gamze",   "ilayda",
    "ipek",    "leyla",   "nihan",   "oya",     "pelin",   "simge",   "tuba",    "yasemin", "yesim",   "ilknur",
    "nese",    "hande",   "cigdem",  "esin",    "gonul",   "selcuk",  "sevgi",   "ufuk",    "ugur",    "tuncay",
    "erhan",   "koray",   "alper",   "batuhan", "caner",   "deniz",   "dogan",   "engin",   "ersin",   "gokay",
    "hilal",   "ilker",   "kenan",   "metin",   "necati",  "nihat",   "okan",    "ozcan",   "rifat",   "sedat",
    "tayfun",  "timur",   "turgay",  "umit",    "veli",    "yavuz",   "zafer",   "zeki",
});

// The month names as match_words gives them, with their months.
constexpr std::array<std::pair<std::string_view, int>, 12> kFoldedMonths{{
    {"ocak", 1}, {"subat", 2}, {"mart", 3}, {"nisan", 4}, {"mayis", 5}, {"haziran", 6},
    {"temmuz", 7}, {"agustos", 8}, {"eylul", 9}, {"ekim", 10}, {"kasim", 11}, {"aralik", 12},
}};

// The titles said right after a given name to speak of someone with respect ("Ali Bey",
// "Ayşe Hanım", "Mehmet Beyefendi"), with the endings they take («Beyin», «beye»,
// «Hanımın», «Hanımefendiye»), as match_words gives them (after an apostrophe the ending
// is a word of its own: «Bey'in» gives "bey" and "in"). A customer uses them for someone
// else, the one who recommended the studio or a guest, not for the couple.
constexpr auto kTitlesAfterName = std::to_array<std::string_view>({
    "bey",          "beyi",           "beyin",           "beye",           "beyde",         "beyden",
    "beyle",        "beyler",         "beyim",           "beycigim",       "hanim",         "hanimi",
    "hanimin",      "hanima",         "hanimda",         "hanimdan",       "hanimla",       "hanimlar",
    "hanimim",      "hanimcigim",     "beyefendi",       "beyefendiyi",    "beyefendinin",  "beyefendiye",
    "beyefendide",  "beyefendiden",   "beyefendiyle",    "beyefendim",     "hanimefendi",   "hanimefendiyi",
    "hanimefendinin", "hanimefendiye", "hanimefendide",  "hanimefendiden", "hanimefendiyle", "hanimefendim",
    "beyefendiler", "hanimefendiler",
});

// Words after "gelin" or "damat" that are not the name they introduce.
constexpr std::array<std::string_view, 10> kRoleFillers{"adi", "ismi", "hanim", "bey", "olarak", "ve", "ile", "de", "da", "ki"};

// The units a size or a duration is written with, as match_words gives them: the short
// ones as a word of their own ("2.5 GB", "2,5GB", "15 dk"), the long ones also with an
// ending ("dakikalık", "saniyede").
constexpr auto kShortUnits = std::to_array<std::string_view>({"gb", "mb", "tb", "kb", "dk", "dak", "sn"});
constexpr auto kLongUnits = std::to_array<std::string_view>({
    "gigabayt", "gigabyte", "megabayt", "megabyte", "terabayt", "terabyte",
    "kilobayt", "kilobyte", "bayt",     "dakika",   "saniye",
});

template <typename List>
bool listed(const List& list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

}  // namespace

List venue_keywords() { return kVenueKeywords; }
List name_endings() { return kNameEndings; }
List place_endings() { return kPlaceEndings; }
std::span<const std::pair<std::string_view, int>> folded_months() { return kFoldedMonths; }
List long_units() { return kLongUnits; }

bool is_short_unit(std::string_view w) { return listed(kShortUnits, w); }

bool is_title_after_name(std::string_view w) { return listed(kTitlesAfterName, w); }

bool is_role_filler(std::string_view w) { return listed(kRoleFillers, w); }

bool is_generic_place(std::string_view w) { return listed(kGenericPlaceWords, w); }

bool is_given_name(std::string_view w) {
  static const std::unordered_set<std::string_view> kNames(kGivenNames.begin(), kGivenNames.end());
  return kNames.count(w) > 0;
}

bool is_ordinary_word(std::string_view w) {
  static const std::unordered_set<std::string_view> kWords(kEverydayWords.begin(), kEverydayWords.end());
  return kWords.count(w) > 0 || is_given_name(w);
}

}  // namespace vellano::wedding::search::words
