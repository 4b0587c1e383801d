// ctest-labels: media
#include "scanner/grammar.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <ostream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "scanner/file_times.h"
#include "support/clock.h"
#include "support/temp_home.h"

namespace vellano::scanner::auto_import {

// Checks the readers that turn a folder name into a job date, title and couple, mostly through
// tables of names with their expected results. The comparison and print functions sit in
// ParsedFolder's own namespace, where argument-dependent lookup finds them when EXPECT_EQ handles
// an optional of it. In the tables an absent date means the form was read but names no real day,
// while an empty optional means the name was not read at all. Two process-wide settings are
// changed and put back: the program's clock by a guard in the year test, and TZ by the
// PlainReading fixture.
bool operator==(const ParsedFolder& a, const ParsedFolder& b) {
  return a.date == b.date && a.title == b.title && a.bride == b.bride && a.groom == b.groom;
}

// An absent field prints as a dash, so a failure message tells it apart from an empty string,
// which prints as nothing.
void PrintTo(const ParsedFolder& p, std::ostream* os) {
  *os << "{date=" << p.date.value_or("—") << ", title=" << p.title
      << ", bride=" << p.bride.value_or("—") << ", groom=" << p.groom.value_or("—") << "}";
}

}  // namespace vellano::scanner::auto_import

namespace {

using vellano::scanner::auto_import::ParsedFolder;
namespace ai = vellano::scanner::auto_import;
using vellano::testing::local_noon;
using vellano::testing::set_mtime;

using Opt = std::optional<std::string>;
const Opt none = std::nullopt;

// The braces fill ParsedFolder by position, so its members must stay in the order date, title,
// bride, groom. A lone groom needs an explicit none before it.
ParsedFolder pf(Opt date, std::string title, Opt bride = std::nullopt, Opt groom = std::nullopt) {
  return ParsedFolder{std::move(date), std::move(title), std::move(bride), std::move(groom)};
}

// tm_year counts from 1900, so 124 gives "2024". UTC matters for the one row below whose expected
// year is the current one.
std::string utc_year() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return std::to_string(tm.tm_year + 1900);
}

// Converts with the zone in force at the call, so the PlainReading tests call it after SetUp has
// set TZ. tm_mon counts from 0, hence the + 1.
std::string local_today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

TEST(FolderNameGrammar, ReadsEveryForm) {
  struct Case {
    std::string name;
    std::optional<ParsedFolder> expected;
  };
  // Near-identical rows hold the borders between forms: "2024_02_31" is read without a date while
  // "2024-02-31" is not read, and dots leave "Hilton.Ayşe" one title where hyphens split the
  // pieces. After a month-name date one word is both title and groom, two are the groom's full
  // name, and with more the first two are bride and groom and the rest the title.
  const std::vector<Case> cases = {
      // Underscore prefix.
      {"2024_06_12 Hilton - Ayşe - Mehmet", pf("2024-06-12", "Hilton", "Ayşe", "Mehmet")},
      {"2024_06_12_Ayşe & Mehmet", pf("2024-06-12", "Düğün", "Ayşe", "Mehmet")},
      {"2024_06_12 Hilton - Ayşe", pf("2024-06-12", "Hilton", "Ayşe")},
      {"2024_06_12", pf("2024-06-12", "Düğün")},
      {"  2024_06_12   hilton-ayşe-mehmet  ", pf("2024-06-12", "Hilton", "Ayşe", "Mehmet")},
      {"2024_06_12 istanbul | IŞIK | ŞAHİN | fazla", pf("2024-06-12", "İstanbul", "Işık", "Şahin")},
      {"2024_06_12 grand otel", pf("2024-06-12", "Grand Otel")},
      // Month-name form.
      {"12 Haziran 2024 Ayşe Mehmet Hilton Otel", pf("2024-06-12", "Hilton Otel", "Ayşe", "Mehmet")},
      {"12 Haziran 2024 Ayşe Yılmaz", pf("2024-06-12", "Düğün", none, "Ayşe Yılmaz")},
      {"12 Haziran 2024 Ayşe", pf("2024-06-12", "Ayşe", none, "Ayşe")},
      {"3-mart-2025", pf("2025-03-03", "Düğün")},
      {"1_AĞUSTOS_2030", pf("2030-08-01", "Düğün")},
      // ISO form (any year).
      {"2019-05-10 Foo", pf("2019-05-10", "Foo")},
      // Separated numeric forms.
      {"12-06-2024-Hilton-Ayşe-Mehmet", pf("2024-06-12", "Hilton", "Ayşe", "Mehmet")},
      {"12.06.2024", pf("2024-06-12", "Düğün")},
      {"12.06.2024.Hilton.Ayşe", pf("2024-06-12", "Hilton.Ayşe")},
      // A date anywhere (wedding::search::normalize_date): title only.
      {"Ayşe & Mehmet 12 Haziran 2024", pf("2024-06-12", "Düğün")},
      {"Stüdyo 5 mart 2024", pf("2024-03-05", "Düğün")},
      // A month name needs no letter before it: "smart" names no month.
      {"Smart Stüdyo 5 2024", std::nullopt},
      // Outside the year window the month-name form fails; the date search takes the
      // current year instead.
      {"12 Haziran 1999", pf(utc_year() + "-06-12", "Düğün")},
      // A leading day-first date followed by any text: the date, then the rest as after a
      // prefix (a couple written "A & B" in the last piece gives both names).
      {"20.09.2025 Feriye - Selin & Burak", pf("2025-09-20", "Feriye", "Selin", "Burak")},
      {"20.09.2025_Feriye_Selin-Burak", pf("2025-09-20", "Feriye", "Selin", "Burak")},
      {"20-09-2025 Feriye - Selin - Burak", pf("2025-09-20", "Feriye", "Selin", "Burak")},
      {"20_09_2025 çırağan sarayı", pf("2025-09-20", "Çırağan Sarayı")},
      {"5.7.2026 Feriye", pf("2026-07-05", "Feriye")},
      {"12.06.2024 Ayşe", pf("2024-06-12", "Ayşe")},
      {"12-06-2024 Hilton", pf("2024-06-12", "Hilton")},
      {"31.02.2025 Feriye - Selin & Burak", pf(none, "Feriye", "Selin", "Burak")},
      {"2024_06_12 Hilton - Ayşe & Mehmet", pf("2024-06-12", "Hilton", "Ayşe", "Mehmet")},
      // Not read.
      {"1999_05_10 Foo", std::nullopt},
      {"2024_13_01 Foo", std::nullopt},
      {"Özlem Ayşe Düğün", std::nullopt},
      // A date that is no real day: the form still gives title and names, the date is absent.
      {"2024_02_31", pf(none, "Düğün")},
      {"31 Şubat 2024 Ayşe", pf(none, "Ayşe", none, "Ayşe")},
      {"31.02.2024", pf(none, "Düğün")},
      {"31-02-2024-Hilton-Ayşe", pf(none, "Hilton", "Ayşe")},
      {"2024-02-31", std::nullopt},
      // Blank names.
      {"", std::nullopt},
      {"    ", std::nullopt},
      {" \t ", std::nullopt},
  };
  for (const auto& c : cases) {
    // A failed row does not stop the loop, and the marks around the name make leading and trailing
    // blanks visible.
    EXPECT_EQ(ai::parse_folder_name(c.name), c.expected) << "name: «" << c.name << "»";
  }
}

TEST(FolderNameGrammar, PrefixAndHint) {
  // The blanks around the name and the underscore after the day are dropped, but the hyphen stays:
  // the rest is "-x", not "x".
  auto p = ai::parse_yyyy_mm_dd_prefix(" 2024_06_12_-x ");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->date, Opt("2024-06-12"));
  EXPECT_EQ(p->rest, "-x");
  // An impossible day still counts as a prefix: the result is present, only its date is absent,
  // and the rest can be used.
  auto bad = ai::parse_yyyy_mm_dd_prefix("2024_02_30 Foo");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->date, none);
  EXPECT_EQ(bad->rest, "Foo");
  EXPECT_FALSE(ai::parse_yyyy_mm_dd_prefix("1999_01_01"));
  // This form needs a two-digit day, while the day-first form below also takes "1-2-2026".
  EXPECT_FALSE(ai::parse_yyyy_mm_dd_prefix("2024_06_1"));

  // The leading date of either form.
  struct Lead {
    std::string name;
    // When false, date and rest are not looked at.
    bool read;
    Opt date;
    std::string rest;
  };
  // "1-2-2026" is day first, so 1 February. The refused rows break one condition each: a
  // five-digit year, mixed separators, a three-digit day, month 13, a year before 2000, and text
  // ahead of the date. "30.02.2025 X" passes them all and loses just its date.
  const std::vector<Lead> leads = {
      {" 2024_06_12_-x ", true, "2024-06-12", "-x"},
      {"20.09.2025 Feriye - Selin & Burak", true, "2025-09-20", "Feriye - Selin & Burak"},
      {"20.09.2025_Feriye", true, "2025-09-20", "Feriye"},
      {"  1-2-2026  ", true, "2026-02-01", ""},
      {"30.02.2025 X", true, none, "X"},
      {"20.09.20251 Feriye", false, none, ""},
      {"20.09-2025 Feriye", false, none, ""},
      {"120.09.2025 Feriye", false, none, ""},
      {"20.13.2025 Feriye", false, none, ""},
      {"20.09.1999 Feriye", false, none, ""},
      {"Feriye 20.09.2025", false, none, ""},
  };
  for (const auto& l : leads) {
    auto got = ai::parse_leading_date(l.name);
    // A mismatch ends the test here, so the continue below skips only rows that were meant to be
    // refused.
    ASSERT_EQ(got.has_value(), l.read) << l.name;
    if (!got) continue;
    EXPECT_EQ(got->date, l.date) << l.name;
    EXPECT_EQ(got->rest, l.rest) << l.name;
  }

  // The hint may hold its date after other text, which parse_leading_date refuses. It answers with
  // a date alone, so an impossible day and no date at all look the same.
  EXPECT_EQ(ai::date_from_folder_hint("Villa 15 Haziran 2024"), Opt("2024-06-15"));
  EXPECT_EQ(ai::date_from_folder_hint("15.06.2024"), Opt("2024-06-15"));
  EXPECT_EQ(ai::date_from_folder_hint("31 şubat 2026"), none);
  EXPECT_EQ(ai::date_from_folder_hint("Özlem Ayşe Düğün"), none);
  EXPECT_EQ(ai::date_from_folder_hint("Villa"), none);
}

// The years of a job date run from 2000 to ten years after the year of the program's
// clock, in every form but the ISO one (which takes any year).
TEST(FolderNameGrammar, YearWindowFollowsTheClock) {
  // The destructor runs however the test body is left; otherwise the last clock of the loop, in
  // 2031, would stay set for later tests in the process.
  struct ClockReset {
    ~ClockReset() { vellano::support::clock::testing::reset(); }
  } reset;
  struct Case {
    int clock_year;
    int year;
    bool read;
  };
  // For clock year 2026 the last year read is 2036, and 2037 is refused. Year 2041 is refused
  // under 2030 but read under 2031, so the limit moves with the clock.
  const std::vector<Case> cases = {
      {2026, 2015, true},  {2026, 2019, true},  {2026, 2036, true}, {2026, 2037, false},
      {2026, 2000, true},  {2026, 1999, false}, {2030, 2040, true}, {2030, 2041, false},
      {2031, 2041, true},
  };
  for (const Case& c : cases) {
    // Mid-June is far from New Year, so the clock's year is the same in every time zone.
    vellano::support::clock::testing::set(std::chrono::sys_days{std::chrono::year{c.clock_year} / 6 / 15});
    const std::string y = std::to_string(c.year);
    const std::string date = y + "-05-10";
    const std::string at = fmt::format("clock {}, year {}", c.clock_year, c.year);
    const auto prefix = ai::parse_yyyy_mm_dd_prefix(y + "_05_10 Hilton");
    EXPECT_EQ(prefix.has_value(), c.read) << at;
    if (prefix) {
      EXPECT_EQ(prefix->date, Opt(date)) << at;
    }
    const std::vector<std::pair<std::string, std::optional<ParsedFolder>>> forms = {
        {y + "_05_10 Hilton - Ayşe - Mehmet", pf(date, "Hilton", "Ayşe", "Mehmet")},
        {"10 Mayıs " + y + " Ayşe Mehmet Hilton", pf(date, "Hilton", "Ayşe", "Mehmet")},
        {"10.05." + y + ".Hilton.Ayşe", pf(date, "Hilton.Ayşe")},
        {"10-05-" + y + "-Hilton-Ayşe-Mehmet", pf(date, "Hilton", "Ayşe", "Mehmet")},
    };
    for (const auto& [name, expected] : forms) {
      std::optional<ParsedFolder> refused;
      // A month date outside the window is still a date to the date search, which gives
      // it the clock's year.
      if (name.find("Mayıs") != std::string::npos) refused = pf(std::to_string(c.clock_year) + "-05-10", "Düğün");
      // With clock 2026 and year 2037 the month-name row expects 2026-05-10 and "Düğün"; for the
      // other three forms refused stays empty.
      EXPECT_EQ(ai::parse_folder_name(name), c.read ? expected : refused) << at << ": «" << name << "»";
    }
    // The ISO form keeps taking any year.
    EXPECT_EQ(ai::parse_folder_name(date + " Foo"), pf(date, "Foo")) << at;
  }
}

// Listed names are compared whole and without regard to case: "THUMBS.DB" is ignored,
// "thumbs.db.bak" is not. A leading dot is enough by itself, and the empty name does not count as
// ignored.
TEST(FolderNameGrammar, IgnoredNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {".cache", true},   {".GIT", true},         {"__MACOSX", true},      {"__macosx", true},
      {"THUMBS.DB", true}, {"Node_Modules", true}, {"", false},            {"git", false},
      {"thumbs.db.bak", false}, {"My Folder", false}, {"2024_06_12 Ali", false},
  };
  for (const auto& [name, ignored] : cases) {
    EXPECT_EQ(ai::is_ignored_folder_name(name), ignored) << name;
  }
}

// Sets TZ for the whole process for the plain reading's local dates, and puts it back.
class PlainReading : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (old) saved_ = old;
    had_ = old != nullptr;
    // POSIX gives the offset as what is added to local time to reach UTC, so a zone east of it has
    // a minus sign.
    setenv("TZ", "VLT-3", 1);  // three hours east of UTC, no daylight saving
    // Makes the C library take up the new TZ; localtime_r is not required to do so itself.
    tzset();
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  // Tells an unset TZ from an empty one, since the two can select different zones and TearDown has
  // to restore the right state.
  bool had_ = false;
};

TEST_F(PlainReading, DateSourcesAndTitles) {
  auto dir = vellano::testing::make_temp_dir("plain");
  const std::string villa = (dir / "Villa Projesi").string();
  std::filesystem::create_directory(villa);
  set_mtime(villa, local_noon(2023, 4, 5));
  const std::string missing = (dir / "yok").string();

  struct Case {
    std::string path, name;
    std::optional<ParsedFolder> expected;
  };
  // A date in the name wins, then the folder's modification date, then today when the folder does
  // not exist. An impossible leading date gives no date rather than falling back. The couple is
  // not split off: "Ayşe & Mehmet" stays the title, and a date that does not lead the name stays
  // in it too.
  const std::vector<Case> cases = {
      {villa, "Villa Projesi", pf("2023-04-05", "Villa Projesi")},
      {missing, "villa projesi", pf(local_today(), "Villa Projesi")},
      {missing, "Villa 15 Haziran 2024", pf("2024-06-15", "Villa 15 Haziran 2024")},
      {missing, "2024_06_12 villa-projesi", pf("2024-06-12", "Villa Projesi")},
      {missing, "2024_06_12", pf("2024-06-12", "2024 06 12")},
      {missing, "2024_02_31 Villa", pf(none, "Villa")},
      {missing, "20.09.2025 Villa Projesi", pf("2025-09-20", "Villa Projesi")},
      {missing, "20-09-2025_villa", pf("2025-09-20", "Villa")},
      {missing, "31.02.2025 Villa", pf(none, "Villa")},
      {missing, "Ayşe & Mehmet", pf(local_today(), "Ayşe & Mehmet")},
      {missing, "", std::nullopt},
      {missing, "   ", std::nullopt},
      {missing, ".hidden", std::nullopt},
      {missing, "__MACOSX", std::nullopt},
      {missing, "Thumbs.db", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ai::parse_folder_name_plain(c.path, c.name), c.expected) << "name: «" << c.name << "»";
  }
}

TEST_F(PlainReading, ModificationDateIsLocal) {
  auto dir = vellano::testing::make_temp_dir("mtime");
  const std::string folder = (dir / "f").string();
  std::filesystem::create_directory(folder);
  // 22:30 UTC on 5 April is 01:30 on 6 April three hours east.
  std::tm tm{};
  tm.tm_year = 2023 - 1900;
  tm.tm_mon = 3;
  tm.tm_mday = 5;
  tm.tm_hour = 22;
  tm.tm_min = 30;
  // timegm takes the fields as UTC. mktime would take them as local time, and the folder's date
  // would then be 5 April.
  set_mtime(folder, timegm(&tm));
  EXPECT_EQ(ai::folder_modified_date(folder), Opt("2023-04-06"));
  // Falling back to today is the work of parse_folder_name_plain; a missing folder has no date
  // here.
  EXPECT_EQ(ai::folder_modified_date((dir / "missing").string()), none);
}

}  // namespace
