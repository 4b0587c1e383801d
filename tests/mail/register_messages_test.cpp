// ctest-labels: engine jobs
// A studio's register as it really is — two seasons, a dozen venues of which four host a
// wedding on most weekends, couples with the common Turkish names — and the messages
// couples write about their own wedding, in the ways they write them. Every message goes
// through the engine's own rule (the search, the clear lead, the strength, the required
// details) as the conversation's decision takes it, with nothing scripted but the job list.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mail/decision.h"
#include "turkish/text.h"
#include "wedding/gate.h"
#include "wedding/records.h"
#include "wedding/search.h"

namespace vellano::mail::decision {
namespace {

using wedding::Wedding;
using K = Need::Kind;

struct Venue {
  std::string name;
  std::string short_form;  // a word no other venue has
  std::string ascii;       // as typed without Turkish letters
  bool busy;               // a wedding on most weekends
};

const std::vector<Venue> kVenues = {
    {"Çırağan Sarayı", "Çırağan", "ciragan sarayi", true},
    {"Feriye Lokantası", "Feriye", "feriye lokantasi", true},
    {"Hidiv Kasrı", "Hidiv", "hidiv kasri", true},
    {"Grand Tarabya Otel", "Tarabya", "grand tarabya otel", true},
    {"Adile Sultan Sarayı", "Adile", "adile sultan sarayi", false},
    {"Bahçeşehir Kır Bahçesi", "Bahçeşehir", "bahcesehir kir bahcesi", false},
    {"Kalamış Marina Salonu", "Kalamış", "kalamis marina salonu", false},
    {"Polonezköy Kır Düğünü", "Polonezköy", "polonezkoy kir dugunu", false},
    {"Beykoz Korusu", "Beykoz", "beykoz korusu", false},
    {"Sapanca Göl Evi", "Sapanca", "sapanca gol evi", false},
    {"Moda Sahil Davet", "Moda", "moda sahil davet", false},
    {"Ortaköy Balo Salonu", "Ortaköy", "ortakoy balo salonu", false},
};

// A studio whose venues' names hold everyday words ("Tarihi", "Güzel", "Beyaz", "Büyük",
// "Yeni", "Eski", "Bey", "Hanım") and given names ("Ali", "Ayşe"), beside venues known by a
// word of their own. A venue with no word of its own is written by its whole name.
const std::vector<Venue> kEverydayVenues = {
    {"Tarihi Gümrük Binası", "Gümrük", "tarihi gumruk binasi", true},
    {"Ali Bey Köşkü", "Ali Bey Köşkü", "ali bey kosku", true},
    {"Güzel Sanatlar Kulübü", "Güzel Sanatlar Kulübü", "guzel sanatlar kulubu", true},
    {"Kristal Balo Salonu", "Kristal", "kristal balo salonu", true},
    {"Beyaz Köşk", "Beyaz Köşk", "beyaz kosk", false},
    {"Yeni Bahçe Davet", "Yeni Bahçe Davet", "yeni bahce davet", false},
    {"Büyük Kulüp", "Büyük Kulüp", "buyuk kulup", false},
    {"Ayşe Hanım Konağı", "Ayşe Hanım Konağı", "ayse hanim konagi", false},
    {"Eski Değirmen Bahçesi", "Değirmen", "eski degirmen bahcesi", false},
    {"Mavi Deniz Restoran", "Mavi Deniz Restoran", "mavi deniz restoran", false},
    {"Çırağan Sarayı", "Çırağan", "ciragan sarayi", false},
    {"Feriye Lokantası", "Feriye", "feriye lokantasi", false},
};

const std::vector<std::string> kBrides = {"Ayşe",  "Fatma", "Zeynep", "Elif", "Emine", "Merve", "Esra",
                                          "Büşra", "Selin", "Şule",   "Gizem", "Ece",  "Ecem",  "Özge",
                                          "Derya", "Aslı",  "Canan",  "Ebru",  "İrem", "Gül"};
const std::vector<std::string> kGrooms = {"Mehmet", "Mustafa", "Ahmet", "Ali",   "Hüseyin", "Emre",  "Burak",
                                          "Can",    "Çağrı",   "Görkem", "Murat", "Oğuz",    "Kerem", "Umut",
                                          "Serkan", "İsmail",  "Onur",  "Barış", "Cem",     "Tolga"};

const char* const kMonths[] = {"Ocak", "Şubat", "Mart",  "Nisan", "Mayıs", "Haziran",
                               "Temmuz", "Ağustos", "Eylül", "Ekim", "Kasım", "Aralık"};

// Days from 1970-01-01 of a civil date, and the weekday (0 = Sunday) of such a day.
int days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
int weekday(int y, int m, int d) { return (days_from_civil(y, m, d) + 4) % 7; }
int days_in(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && y % 4 == 0 ? 29 : kDays[m - 1];
}

// Two seasons (May to September of 2025 and 2026): on a Saturday or Sunday each busy
// venue has a wedding four times in five, every other venue once in eight.
std::vector<Wedding> make_register(unsigned seed, const std::vector<Venue>& venues = kVenues) {
  std::mt19937 rng(seed);
  auto chance = [&](int in) { return static_cast<int>(rng() % static_cast<unsigned>(in)); };
  std::vector<Wedding> jobs;
  for (int y : {2025, 2026}) {
    for (int m = 5; m <= 9; ++m) {
      for (int d = 1; d <= days_in(y, m); ++d) {
        const int wd = weekday(y, m, d);
        if (wd != 0 && wd != 6) continue;
        for (size_t v = 0; v < venues.size(); ++v) {
          if (venues[v].busy ? chance(5) == 0 : chance(8) != 0) continue;
          Wedding w;
          w.id = fmt::format("job-{}", jobs.size());
          w.date = fmt::format("{:04}-{:02}-{:02}", y, m, d);
          w.venue = venues[v].name;
          w.bride_name = kBrides[rng() % kBrides.size()];
          w.groom_name = kGrooms[rng() % kGrooms.size()];
          w.email_primary = fmt::format("cift{}@example.com", jobs.size());
          w.phone_primary = "+905321234567";
          jobs.push_back(std::move(w));
        }
      }
    }
  }
  // The job list's order: newest date first.
  std::stable_sort(jobs.begin(), jobs.end(), [](const Wedding& a, const Wedding& b) { return a.date > b.date; });
  return jobs;
}

// The last vowel of a word, for the endings' vowel harmony.
char32_t last_vowel(const std::string& word) {
  char32_t v = U'e';
  const std::u32string vowels = U"aeıioöuü";
  for (size_t i = 0; i < word.size();) {
    char32_t c = 0;
    const auto b = static_cast<unsigned char>(word[i]);
    const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    c = n == 1 ? b : b & (0xFF >> (n + 1));
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(word[i + static_cast<size_t>(k)]) & 0x3F);
    i += static_cast<size_t>(n);
    const std::u32string lower = [&] {
      if (c == U'A') return std::u32string(U"a");
      if (c == U'E') return std::u32string(U"e");
      if (c == U'I') return std::u32string(U"ı");
      if (c == U'İ') return std::u32string(U"i");
      if (c == U'O') return std::u32string(U"o");
      if (c == U'Ö') return std::u32string(U"ö");
      if (c == U'U') return std::u32string(U"u");
      if (c == U'Ü') return std::u32string(U"ü");
      return std::u32string(1, c);
    }();
    if (vowels.find(lower[0]) != std::u32string::npos) v = lower[0];
  }
  return v;
}
bool back_vowel(char32_t v) { return v == U'a' || v == U'ı' || v == U'o' || v == U'u'; }
bool ends_with_vowel(const std::string& w) {
  const std::string tail = turkish::lowercase(w.substr(w.size() - (static_cast<unsigned char>(w.back()) < 0x80 ? 1 : 2)));
  for (const char* v : {"a", "e", "ı", "i", "o", "ö", "u", "ü"})
    if (tail == v) return true;
  return false;
}
bool hard_end(const std::string& w) {
  for (const char* c : {"p", "ç", "t", "k", "f", "h", "s", "ş"}) {
    const std::string_view cv(c);
    if (w.size() >= cv.size() && w.compare(w.size() - cv.size(), cv.size(), cv) == 0) return true;
  }
  return false;
}
// «Ayşe'nin», «Mehmet'in», «Burak'ın», «Umut'un».
std::string genitive(const std::string& name) {
  const char32_t v = last_vowel(name);
  const char* i4 = v == U'a' || v == U'ı' ? "ın" : v == U'e' || v == U'i' ? "in" : v == U'o' || v == U'u' ? "un" : "ün";
  return name + "'" + (ends_with_vowel(name) ? "n" : "") + i4;
}
// «Mehmet'le», «Burak'la», «Ece'yle».
std::string comitative(const std::string& name) {
  return name + "'" + (ends_with_vowel(name) ? "y" : "") + (back_vowel(last_vowel(name)) ? "la" : "le");
}
// A name of several words that ends in a vowel ends in the possessive of a compound
// («Ali Bey Köşkü», «Ayşe Hanım Konağı»), which takes an "n" before the case ending.
std::string case_stem(const std::string& place) {
  const bool compound = place.find(' ') != std::string::npos && ends_with_vowel(place);
  return place + "'" + (compound ? "nd" : hard_end(place) ? "t" : "d");
}

// «Çırağan'daki», «Feriye'deki», «Hidiv'deki», «Kalamış'taki», «Ali Bey Köşkü'ndeki».
std::string locative_ki(const std::string& place) {
  return case_stem(place) + (back_vowel(last_vowel(place)) ? "aki" : "eki");
}

// «Çırağan'da», «Feriye'de», «Kalamış'ta», «Ali Bey Köşkü'nde».
std::string locative(const std::string& place) {
  return case_stem(place) + (back_vowel(last_vowel(place)) ? "a" : "e");
}

std::string ascii(const std::string& s) {
  std::string out;
  for (const auto& w : turkish::match_words(s)) out += (out.empty() ? "" : " ") + w;
  return out;
}

// A word with its ending written on, without the apostrophe and the Turkish letters
// («aysenin»).
std::string glued(const std::string& s) {
  std::string no_apostrophe;
  for (char c : s)
    if (c != '\'') no_apostrophe.push_back(c);
  return ascii(no_apostrophe);
}

// One way a couple writes about their wedding: the message, whether it gives the year,
// whether it names the venue, and the names it gives.
struct Form {
  std::string text;
  bool year;
  bool venue;
  std::vector<std::string> names;
};

std::vector<Form> forms_of(const Wedding& w, const Venue& v) {
  const int y = std::stoi(w.date.substr(0, 4));
  const int m = std::stoi(w.date.substr(5, 2));
  const int d = std::stoi(w.date.substr(8, 2));
  const std::string month = kMonths[m - 1];
  const std::string& b = *w.bride_name;
  const std::string& g = *w.groom_name;
  return {
      {fmt::format("{} {} {} {} {} & {}", d, month, y, v.name, b, g), true, true, {b, g}},
      {fmt::format("Merhaba, {} {} {} düğünümüzün fotoğrafları ne zaman hazır olur? {} & {}", d, month, v.short_form,
                   b, g),
       false, true, {b, g}},
      {fmt::format("{} ile {} düğünü {} {} günü {} yapıldı", b, genitive(g), d, month, locative(v.short_form)), false,
       true, {b, g}},
      {fmt::format("{} {} {} {}", d, month, v.short_form, b), false, true, {b}},
      {fmt::format("{:02}/{:02} {} {} düğünü", d, m, v.name, genitive(g)), false, true, {g}},
      {fmt::format("{:02}.{:02}.{} {} {}", d, m, y, v.short_form, comitative(g)), true, true, {g}},
      {fmt::format("{} {} {} {} {} {}", d, ascii(month), y, v.ascii, ascii(b), ascii(g)), true, true, {b, g}},
      {fmt::format("{} ve {} dugunu, {} {} {}", glued(genitive(b)), glued(genitive(g)), ascii(v.short_form), d,
                   ascii(month)),
       false, true, {b, g}},
      {fmt::format("{}.{:02} {} düğünü", d, m, locative_ki(v.short_form)), false, true, {}},
      {fmt::format("{} {} {} {}", b, g, d, month), false, false, {b, g}},
  };
}

bool same_name(const std::optional<std::string>& a, const std::string& b) {
  return a && turkish::match_words(*a) == turkish::match_words(b);
}

// Whether another job of the register fits everything the form gives: the same day and
// month (with the year, when written), the venue, every name it gives.
bool another_fits(const std::vector<Wedding>& jobs, const Wedding& own, const Form& f) {
  for (const Wedding& o : jobs) {
    if (o.id == own.id) continue;
    if (f.year ? o.date != own.date : o.date.substr(5) != own.date.substr(5)) continue;
    if (f.venue && o.venue != own.venue) continue;
    bool names = true;
    for (const std::string& n : f.names) names = names && (same_name(o.bride_name, n) || same_name(o.groom_name, n));
    if (names) return true;
  }
  return false;
}

// The decision for one message opening a conversation, with the real search over the jobs
// and no question asked before: the job it accepts (when it asks to write the job as
// confirmed), or none when it answers.
struct Taken {
  std::optional<std::string> job;
  std::string reply;
};

Taken decide_message(const std::vector<Wedding>& jobs, const std::string& text, const std::string& sender) {
  Facts f;
  f.channel = "email";
  f.sender = sender;
  f.text = text;
  f.preset = "wedding";
  f.state = SessionState::Idle;
  for (int i = 0; i < 10; ++i) {
    const Decision d = decide(f);
    if (!d.need) return {std::nullopt, d.outcome.reply};
    switch (d.need->kind) {
      case K::Search:
        f.search_text = text;
        f.hits = wedding::search::search_jobs_from_message(jobs, text);
        break;
      case K::RegisterEmpty: f.register_empty = false; break;
      case K::AskedBefore: f.asked_before = false; break;
      case K::WriteConfirmed: return {d.need->job_id, ""};
      default: ADD_FAILURE() << "unexpected need " << static_cast<int>(d.need->kind); return {};
    }
  }
  ADD_FAILURE() << "the decision never ended";
  return {};
}

// Each short form is a word of one venue only, or the venue's whole name.
void expect_short_forms_of_one_venue(const std::vector<Venue>& venues) {
  for (const Venue& v : venues) {
    const auto key = turkish::match_words(v.short_form);
    if (key == turkish::match_words(v.name)) continue;
    ASSERT_EQ(key.size(), 1u) << v.name;
    for (const Venue& o : venues) {
      if (&o == &v) continue;
      for (const auto& w : turkish::match_words(o.name)) EXPECT_NE(w, key[0]) << v.name;
    }
  }
}

TEST(RegisterMessages, TheFixturesAreStudiosRegisters) {
  for (const auto* venues : {&kVenues, &kEverydayVenues}) {
    const auto jobs = make_register(41, *venues);
    EXPECT_GE(jobs.size(), 300u);
    EXPECT_LE(jobs.size(), 500u);
    expect_short_forms_of_one_venue(*venues);
  }
}

// Every form that gives a name and that no other job also fits takes its own job alone;
// every other form gets a question (but a long one that writes the venue's whole name
// with its day and month, which may be taken alone); no form ever takes another couple's
// job.
// `asked_per_job`: the least number of questions per job of the register.
void expect_each_couples_words_take_their_job(const std::vector<Venue>& venues, double asked_per_job) {
  const auto jobs = make_register(41, venues);
  int alone = 0, asked = 0;
  for (const Wedding& w : jobs) {
    const Venue& v = *std::find_if(venues.begin(), venues.end(), [&](const Venue& x) { return x.name == w.venue; });
    const bool whole_name = turkish::match_words(v.short_form) == turkish::match_words(v.name);
    for (const Form& f : forms_of(w, v)) {
      const Taken t = decide_message(jobs, f.text, w.email_primary);
      const bool expect_alone = !f.names.empty() && !another_fits(jobs, w, f);
      if (t.job) {
        EXPECT_EQ(*t.job, w.id) << "another couple's job for «" << f.text << "» (" << w.date << ")";
      }
      if (f.names.empty() && whole_name) continue;
      if (expect_alone) {
        EXPECT_EQ(t.job, std::optional<std::string>(w.id)) << "«" << f.text << "» (" << w.date << "): " << t.reply;
        ++alone;
      } else {
        EXPECT_FALSE(t.job) << "«" << f.text << "» (" << w.date << ") should have been asked";
        EXPECT_FALSE(t.reply.empty());
        ++asked;
      }
    }
  }
  // Both kinds occur in the register: look-alikes are real there.
  EXPECT_GT(alone, 1000);
  EXPECT_GT(asked, static_cast<int>(asked_per_job * static_cast<double>(jobs.size())));
}

TEST(RegisterMessages, EachCouplesWordsTakeTheirJobOrAskNeverAnotherCouplesJob) {
  expect_each_couples_words_take_their_job(kVenues, 1.0);
}

// The same where venues are named with everyday words and given names: "Gümrük",
// "Kristal", "Değirmen" beside a name, or a venue's whole name, still take the couple's
// job alone. (A venue known only by its whole name has no short message without a name
// that must be asked, so fewer questions are counted.)
TEST(RegisterMessages, VenuesNamedWithEverydayWordsStillTakeTheirCouplesJob) {
  expect_each_couples_words_take_their_job(kEverydayVenues, 0.4);
}

// A month in the locative, as a customer writes it on: «haziranda», «mayısta», «eylülde».
std::string month_in(const std::string& month) {
  std::string out;
  for (char c : locative(month))
    if (c != '\'') out.push_back(c);
  return turkish::lowercase(out);
}

// An ordinary message from someone who names neither a venue nor a couple; `titled` when
// it speaks of someone by a given name with a title after it («Ali Bey», «Ayşe Hanım»).
struct Ordinary {
  std::string text;
  bool titled = false;
};

// Ordinary messages: the day and the month, words of the venues' names in their everyday
// sense, and people the customer speaks of with a title, named as couples of the
// register are.
std::vector<Ordinary> ordinary_messages(int d, int m) {
  const std::string month = kMonths[m - 1];
  return {
      {fmt::format("Merhaba, düğün tarihi {} {}, fotoğrafları nasıl alabilirim?", d, month)},
      {fmt::format("merhaba dugun tarihi {}/{:02}, fotograflari nasil alabilirim", d, m)},
      {fmt::format("Sizi Ali Bey önerdi, {} {} evlendik. Fotoğraflarımızı nasıl alırız?", d, month_in(month)), true},
      {fmt::format("sizi ali bey onerdi, {} {} evlendik", d, ascii(month_in(month))), true},
      {fmt::format("Ali Bey'in önerisiyle yazıyorum, {} {} evlendik", d, locative(month)), true},
      {fmt::format("Güzel fotoğraflar için teşekkürler, {:02}/{:02}", d, m)},
      {fmt::format("Çok güzel bir gündü, {}.{:02} düğünümüzün fotoğraflarını bekliyoruz", d, m)},
      {fmt::format("Beyaz gelinlikli fotoğraflarımızı istiyoruz, {} {} düğün", d, locative_ki(month))},
      {fmt::format("beyaz gelinligim ve koskteki bahce cok guzeldi, {} {}", d, ascii(month))},
      {fmt::format("{} {} düğünümüz için büyük teşekkürler, fotoğraflar ne zaman gelir?", d, month)},
      {fmt::format("Yeni evliyiz, {} {} evlendik, eski fotoğrafları da alabilir miyiz?", d, month_in(month))},
      {fmt::format("Ayşe Hanım sizi tavsiye etti, düğünümüz {} {} tarihinde oldu", d, month), true},
      {fmt::format("Güzel sanatlar fakültesinden arkadaşlarımız da vardı, {} {}", d, month)},
      {fmt::format("mavi gelinlik ve deniz manzarasi, tarihi {}.{:02}", d, m)},
      {fmt::format("Eski adresime yazmışsınız, {} {} düğünü için yeni adresim bu", d, month)},
      {fmt::format("Mehmet Beyin önerisiyle yazıyorum, {} {} düğünümüzün fotoğrafları için", d, month), true},
      {fmt::format("ayse hanim tavsiye etti, {}.{:02} dugunumuz", d, m), true},
      {fmt::format("Zeynep Hanım'a sorduk, {} {} evlendik, linki atar mısınız?", d, locative(month)), true},
      {fmt::format("Can Beye teşekkürler, {:02}/{:02} düğünümüzün fotoğrafları", d, m), true},
      {fmt::format("Elif Hanımefendi ve Emre Beyefendi'nin tavsiyesiyle, {} {} düğünümüz", d, month), true},
      {fmt::format("Mustafa Beyden duyduk, {} {} düğünü, Gizem Hanımın kızıyım", d, month), true},
      // A venue's own word in its everyday sense, in a message long enough to need no names.
      {fmt::format("paketim gumrukte kaldi, {} {} dugunumuzun fotolari gecikir mi", d, ascii(month))},
      {fmt::format("Kristal gibi net fotoğraflar istiyoruz, {} {} düğünümüz için", d, month)},
  };
}

// Whether the message holds the given name of a couple of that day and month as a word.
bool names_a_couple_of_the_day(const std::vector<Wedding>& jobs, const std::string& month_day,
                               const std::string& text) {
  const auto words = turkish::match_words(text);
  for (const Wedding& w : jobs) {
    if (w.date.substr(5) != month_day) continue;
    for (const auto* n : {&w.bride_name, &w.groom_name}) {
      const auto name = turkish::match_words(n->value_or(""));
      if (!name.empty() && std::find(words.begin(), words.end(), name.front()) != words.end()) return true;
    }
  }
  return false;
}

// On every day of the register, the ordinary messages that give only the day and the
// month, words of venues' names in their everyday sense and people spoken of with a title
// are asked, never taken alone for a job: not by the conversation's decision, not by the
// delivery gate. A name with a title is no name of the couple, so the messages that give
// one are judged on the days whose couples have that name too.
TEST(RegisterMessages, EverydayWordsOfAVenuesNameTakeNoJob) {
  const auto jobs = make_register(41, kEverydayVenues);
  const std::optional<std::vector<Wedding>> listed(jobs);
  std::set<std::string> days;
  for (const Wedding& w : jobs) days.insert(w.date.substr(5));
  int checked = 0, titled_couple_names = 0;
  for (const std::string& day : days) {
    const int m = std::stoi(day.substr(0, 2));
    const int d = std::stoi(day.substr(3, 2));
    for (const Ordinary& o : ordinary_messages(d, m)) {
      const std::string& text = o.text;
      const bool couple_name = names_a_couple_of_the_day(jobs, day, text);
      if (couple_name && o.titled) ++titled_couple_names;
      ASSERT_FALSE(couple_name && !o.titled) << "«" << text << "» names a couple of " << day;
      ++checked;
      const Taken t = decide_message(jobs, text, "biri@example.com");
      EXPECT_FALSE(t.job) << "«" << text << "» was taken for " << *t.job;
      EXPECT_FALSE(t.reply.empty()) << text;
      for (const Wedding& w : jobs) {
        if (w.date.substr(5) != day) continue;
        const auto verdict = wedding::gate::check_delivery_gate(listed, "wedding", text, w.id, false);
        EXPECT_NE(verdict.kind, wedding::gate::DeliveryGate::Kind::Allowed)
            << "«" << text << "» allowed for " << w.venue << " " << w.date;
      }
    }
  }
  EXPECT_EQ(checked, 23 * static_cast<int>(days.size()));
  // The titled names are the couples' names on many days: the rule is put to the test.
  EXPECT_GT(titled_couple_names, static_cast<int>(days.size()));
}

}  // namespace
}  // namespace vellano::mail::decision
