// ctest-labels: jobs
#include "wedding/search.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/database.h"
#include "support/clock.h"
#include "support/temp_home.h"
#include "turkish/text.h"
#include "wedding/records.h"

namespace vellano::wedding::search {
namespace {


std::string this_year() {
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return fmt::format("{}", static_cast<int>(std::chrono::year_month_day{today}.year()));
}

TEST(NormalizeDate, Table) {
  const std::string y = this_year();
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"15 Haziran 2025", "2025-06-15"},
      {"15-haziran-2025", "2025-06-15"},
      {"15.Haziran.2025", "2025-06-15"},
      {"haziran'ın 15'i 2025", "2025-06-15"},
      {"Haziran'da 15", y + "-06-15"},
      {"haziran'ın 15'i", y + "-06-15"},
      {"15.06.2025", "2025-06-15"},
      {"15/06/2025", "2025-06-15"},
      {"15-06-2025", "2025-06-15"},
      {"2025-06-15", "2025-06-15"},
      {"  5.6.2025 ", "2025-06-05"},
      {"2024-02-29", "2024-02-29"},
      {"1 Ağustos 2040", y + "-08-01"},
      {"1 agustos 2035", "2035-08-01"},
      {"7 temmuz", y + "-07-07"},
      {"31 şubat 2026", "2026-02-31"},
      {"MAYIS 5", y + "-05-05"},
      // A month in capitals, with the dotted or the dotless capital I, and the dotless small
      // one where a plain i belongs: the same month.
      {"5 HAZİRAN 2025", "2025-06-05"},
      {"5 HAZIRAN 2025", "2025-06-05"},
      {"5 hazıran 2025", "2025-06-05"},
      {"3 EKİM 2025", "2025-10-03"},
      {"3 EYLÜL 2025", "2025-09-03"},
      {"9 KASIM 2025", "2025-11-09"},
      {"9 KASİM 2025", "2025-11-09"},
      {"1 ARALIK", y + "-12-01"},
      {"ÇEKİM 12", "ÇEKİM 12"},
      // No date: the trimmed input comes back.
      {"31.02.2026", "31.02.2026"},
      {"2025-02-29", "2025-02-29"},
      {"15.06.2025 Grand Otel", "15.06.2025 Grand Otel"},
      {"haziran", "haziran"},
      {"  merhaba  ", "merhaba"},
      {"", ""},
      // A month name inside a word is no month: "ekim" in "çekim".
      {"düğün çekimi için", "düğün çekimi için"},
      {"çekimimiz 12 aralık 2025", "2025-12-12"},
      {"15 ekim 2025 çekim", "2025-10-15"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(normalize_date(in), want) << in;
}

// A month date's year counts from 2000 to ten years after the year of the program's
// clock; outside that it is the clock's year.
TEST(NormalizeDate, YearWindowFollowsTheClock) {
  struct ClockReset {
    ~ClockReset() { support::clock::testing::reset(); }
  } reset;
  struct Row {
    int clock_year;
    const char* text;
    const char* want;
  };
  const std::vector<Row> rows = {
      {2026, "10 Mayıs 2015", "2015-05-10"},   {2026, "10 mayıs 2019", "2019-05-10"},
      {2026, "10 MAYIS 2036", "2036-05-10"},   {2026, "10 Mayıs 2037", "2026-05-10"},
      {2026, "10 Mayıs 2000", "2000-05-10"},   {2026, "10 Mayıs 1999", "2026-05-10"},
      {2031, "10 Mayıs 2041", "2041-05-10"},   {2031, "10 Mayıs 2042", "2031-05-10"},
      {2031, "10 Mayıs", "2031-05-10"},
  };
  for (const Row& r : rows) {
    support::clock::testing::set(std::chrono::sys_days{std::chrono::year{r.clock_year} / 6 / 15});
    EXPECT_EQ(normalize_date(r.text), r.want) << r.clock_year << ": " << r.text;
    EXPECT_EQ(parse_customer_message(std::string("düğünümüz ") + r.text).date, std::optional<std::string>(r.want))
        << r.clock_year << ": " << r.text;
  }
}

TEST(ExtractDateRaw, Table) {
  const std::vector<std::pair<const char*, bool>> rows = {
      {"15 06", true},
      {"oda 12", false},
      {"15 30 da", true},
      {"saat 15 30 da", false},
      {"15.", true},
      {"15/06", true},
      {"otel-2", true},
      // Punctuation without a digit or a month is no date.
      {"merhaba.", false},
      {"a/b", false},
      {"grand-otel", false},
      {"-", false},
      {". / -", false},
      // Month names in capitals, lower-cased as the callers do.
      {"5 hazi\u0307ran", true},
      {"5 haziran", true},
      {"çeki\u0307m", false},
      {"15 haziran", true},
      {"haziranda", true},
      {"merhaba", false},
      {"", false},
      {"düğün çekimi için", false},
      {"çekim 12", false},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(extract_date_raw(in), want) << in;
}

TEST(IsDateLike, Table) {
  EXPECT_TRUE(is_date_like("15 Haziran 2025"));
  EXPECT_TRUE(is_date_like("15 06"));
  EXPECT_FALSE(is_date_like("15 Haziran Grand Otel"));
  EXPECT_FALSE(is_date_like("15.06.2025"));
  EXPECT_TRUE(is_date_like("Ekim"));
  EXPECT_FALSE(is_date_like("Çekim 12"));
}

TEST(RemoveDateTokens, Table) {
  const std::vector<std::pair<const char*, const char*>> rows = {
      {"15 Haziran 2025 Grand Otel", "Grand Otel"},
      {"Ocak 2025'te", "2025'te"},
      {"HAZİRAN 15", "HAZİRAN"},
      {"15. 123 20255 15.06.2025", "15. 123 20255 15.06.2025"},
      {"  7   temmuz  ", ""},
      {"Haziran'da 15", "'da"},
      {"Çekimi Ekim 12", "Çekimi"},
      {"düğün çekimi için", "düğün çekimi için"},
      {"", ""},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(remove_date_tokens(in), want) << in;
}

TEST(ParseCustomerMessage, Table) {
  struct Row {
    const char* in;
    std::optional<std::string> date_raw, date, venue, names;
  };
  const std::vector<Row> rows = {
      {"15 Haziran 2025 Grand Otel Ayşe Mehmet", "15 Haziran 2025 Grand Otel Ayşe Mehmet", "2025-06-15",
       "Grand Otel Ayşe Mehmet", std::nullopt},
      {" 15 Haziran 2025 Ali ", "15 Haziran 2025 Ali", "2025-06-15", std::nullopt, "Ali"},
      {"Merhaba", std::nullopt, std::nullopt, "Merhaba", std::nullopt},
      {"15 Haziran 2025", "15 Haziran 2025", "2025-06-15", std::nullopt, std::nullopt},
      // A keyword keeps the venue even when nothing but the date is left otherwise.
      {"Otel 15", std::nullopt, std::nullopt, "Otel", std::nullopt},
      {"ok", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      // "çekimi" holds no month: no date.
      {"düğün çekimi için", std::nullopt, std::nullopt, "düğün çekimi için", std::nullopt},
      // A numeric date inside a sentence is the date; the raw date stays the whole text.
      {"15.06.2025 tarihli düğünümüz", "15.06.2025 tarihli düğünümüz", "2025-06-15",
       "15.06.2025 tarihli düğünümüz", std::nullopt},
      {"Düğünümüz 2025-06-15 günü", "Düğünümüz 2025-06-15 günü", "2025-06-15", "Düğünümüz 2025-06-15 günü",
       std::nullopt},
      {"tarih: 5/6/2025.", "tarih: 5/6/2025.", "2025-06-05", "tarih: 5/6/2025.", std::nullopt},
      {"çekim 1-2-2025'te", "çekim 1-2-2025'te", "2025-02-01", "çekim 1-2-2025'te", std::nullopt},
      // The first real date wins; digits touching a date make it none.
      {"31.02.2025 değil 01.03.2025", "31.02.2025 değil 01.03.2025", "2025-03-01", "31.02.2025 değil 01.03.2025",
       std::nullopt},
      {"no 115.06.2025 kayıt", "no 115.06.2025 kayıt", "no 115.06.2025 kayıt", "no 115.06.2025 kayıt",
       std::nullopt},
      {"kod 15.06.20251", "kod 15.06.20251", "kod 15.06.20251", "kod 15.06.20251", std::nullopt},
      // A lone dash is no date any more.
      {"Grand-Otel", std::nullopt, std::nullopt, "Grand-Otel", std::nullopt},
  };
  for (const auto& row : rows) {
    const ParsedMessage p = parse_customer_message(row.in);
    EXPECT_EQ(p.date_raw, row.date_raw) << row.in;
    EXPECT_EQ(p.date, row.date) << row.in;
    EXPECT_EQ(p.venue, row.venue) << row.in;
    EXPECT_EQ(p.names, row.names) << row.in;
  }
  const ParsedMessage p = parse_customer_message("15 Haziran Ali");
  EXPECT_EQ(p.venue, std::nullopt);
  EXPECT_EQ(p.names, "Ali");
  EXPECT_EQ(p.date, this_year() + "-06-15");
}

TEST(ScoreDateMatch, Table) {
  struct Row {
    const char *a, *b;
    double want;
  };
  const std::vector<Row> rows = {
      {"2025-06-15", "2025-06-15", 40}, {"2024-06-15", "2025-06-15", 35}, {"2025-06-01", "2025-06-15", 20},
      {"2025-07-15", "2025-06-15", 0},  {"2025-06-15", "2025-06", 20},    {"2025-06", "2025-06-15", 20},
      {"2025-06-15", "merhaba", 0},
      // An empty or near-empty date is contained in every text but matches nothing.
      {"", "2025-06-15", 0},            {"2025-06-15", "-", 0},           {"2025-06-15", "5", 0},
  };
  for (const auto& r : rows) EXPECT_EQ(score_date_match(r.a, r.b), r.want) << r.a << " / " << r.b;
}

TEST(ScoreHallMatch, Table) {
  struct Row {
    const char *hall, *text;
    double want;
  };
  const std::vector<Row> rows = {
      {"Kristal", "kristal", 20},
      {"Kristal", "Kristal Salonu", 15},
      {"Kristal Salonu", "kristal", 15},
      {"Şölen", "ŞÖLEN", 20},
      {"A", "B", 0},
      {"Kristal", "Grand Otel", 0},
      // A hall shorter than 3 bytes after trimming matches nothing.
      {"", "Kristal", 0},
      {"A", "Ali Veli", 0},
      {" B ", "Bahçe", 0},
      {"Kristal", "   ", 0},
  };
  for (const auto& r : rows) EXPECT_EQ(score_hall_match(r.hall, r.text), r.want) << r.hall << " / " << r.text;
}

Wedding job(std::string date, std::string venue, std::optional<std::string> hall = std::nullopt,
            std::optional<std::string> bride = std::nullopt, std::optional<std::string> groom = std::nullopt) {
  Wedding w;
  w.id = "job";
  w.date = std::move(date);
  w.venue = std::move(venue);
  w.hall = std::move(hall);
  w.bride_name = std::move(bride);
  w.groom_name = std::move(groom);
  return w;
}

TEST(ScoreWedding, Table) {
  const std::optional<std::string> none;
  struct Row {
    const char* what;
    Wedding w;
    std::optional<std::string> date, venue, names;
    double want;
  };
  const std::vector<Row> rows = {
      {"date only", job("2025-06-15", "Grand Otel"), "15 Haziran 2025", none, none, 40},
      {"venue contains", job("2025-06-15", "Grand Otel"), none, "grand otel", none, 30},
      {"venue inside text", job("2025-06-15", "Grand Otel"), none, "GRAND OTEL Kristal", none, 30},
      {"venue words", job("2025-06-15", "Grand Palas Otel"), none, "Grand Otel Ayşe", none, 20},
      {"date-like venue ignored", job("2025-06-15", "15 Haziran"), none, "15 Haziran 2025", none, 0},
      {"hall on venue", job("2025-06-15", "Grand Otel", "Kristal"), none, "Kristal Salonu", none, 15},
      {"hall equal", job("2025-06-15", "Grand Otel", "Kristal"), none, "kristal", none, 20},
      {"bride and groom", job("2025-06-15", "Otel", none, "Ayşe", "Mehmet"), none, none, "ayşe ve mehmet", 30},
      {"names and hall", job("2025-06-15", "Otel", "Ayşe", "Ayşe", "Can"), none, none, "Ayşe Yılmaz", 30},
      {"date-like names ignored", job("2025-06-15", "Otel", none, "15", none), none, none, "15 06", 0},
      {"all parts", job("2025-06-15", "Grand Otel", "Kristal", "Ayşe", "Mehmet"), "2025-06-15", "Grand Otel",
       "Ayşe Mehmet", 40 + 30 + 15 + 15},
      // An empty or two-letter job field is no match for every message.
      {"empty venue", job("2025-06-15", ""), none, "Grand Otel", none, 0},
      {"two-letter venue", job("2025-06-15", "AB"), none, "Abant Otel", none, 0},
      {"blank venue", job("2025-06-15", "   "), none, "Grand Otel", none, 0},
      {"empty names", job("2025-06-15", "Otel", "", "", " "), none, none, "Ayşe Mehmet", 0},
      {"two-letter bride", job("2025-06-15", "Otel", none, "Ay", "Mehmet"), none, none, "Ayşe Mehmet", 15},
      // A repeated word counts once.
      {"repeated word", job("2025-06-15", "Grand Otel Kristal"), none, "otel otel otel", none, 10},
      {"words sharing a prefix", job("2025-06-15", "Grand Palas Otel"), none, "gra grand grandi otel otelci", none,
       30},
      {"repeated word, other case", job("2025-06-15", "Grand Otel Kristal"), none, "Otel OTEL grand", none, 20},
      // A given but blank search text takes no part.
      {"blank texts", job("2025-06-15", "Grand Otel", "Kristal", "Ayşe", "Mehmet"), "  ", " ", "\t", 0},
  };
  for (const auto& r : rows) EXPECT_EQ(score_wedding(r.w, r.date, r.venue, r.names), r.want) << r.what;
}

// A real database file in a fresh folder, with jobs inserted by plain SQL.
class SearchDb : public ::testing::Test {
 protected:
  void SetUp() override { db_.emplace((vellano::testing::make_temp_dir("search") / "vellano.db").string()); }

  void add(const std::string& id, const std::string& date, const std::string& venue,
           std::optional<std::string> hall = std::nullopt, std::optional<std::string> bride = std::nullopt,
           std::optional<std::string> groom = std::nullopt) {
    db_->conn().execute(
        "INSERT INTO weddings (id, date, venue, hall, bride_name, groom_name, email_primary, phone_primary, "
        "status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'a@b.c', '+905551112233', 'pending', "
        "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')",
        id, date, venue, hall, bride, groom);
  }

  static std::vector<std::pair<std::string, double>> ids(const std::vector<WeddingSearchResult>& results) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& r : results) out.emplace_back(r.wedding.id, r.score);
    return out;
  }

  db::Connection& conn() { return db_->conn(); }
  std::optional<db::Database> db_;
};

using Ranked = std::vector<std::pair<std::string, double>>;

TEST_F(SearchDb, DateOnlyKeepsJobListOrderForEqualScores) {
  add("b", "2024-06-15", "Kır Bahçesi");
  add("other-month", "2025-07-15", "Grand Otel");
  add("a", "2025-06-15", "Grand Otel");
  add("f", "2023-06-15", "Deniz Restoran");
  add("e", "2026-06-15", "Beyaz Köşk");
  add("other-day", "2025-06-16", "Grand Otel");
  // Equal scores keep the newest-first order of the job list, whatever the insertion order.
  EXPECT_EQ(ids(search_weddings(conn(), "15 Haziran 2025", std::nullopt, std::nullopt)),
            (Ranked{{"a", 40}, {"e", 35}, {"b", 35}, {"f", 35}}));
  EXPECT_EQ(ids(search_weddings(conn(), "15.06.2025", std::nullopt, std::nullopt)),
            (Ranked{{"a", 40}, {"e", 35}, {"b", 35}, {"f", 35}}));
  EXPECT_TRUE(search_weddings(conn(), std::nullopt, std::nullopt, std::nullopt).empty());
}

TEST_F(SearchDb, BestFirstAndThreshold) {
  add("exact", "2025-06-15", "Grand Otel", "Kristal", "Ayşe", "Mehmet");
  add("venue-only", "2023-01-01", "Grand Otel");
  add("word", "2023-01-01", "Otel Deniz");
  EXPECT_EQ(ids(search_weddings(conn(), "15 Haziran 2025", "Grand Otel", "Ayşe Mehmet")),
            (Ranked{{"exact", 100}, {"venue-only", 30}}));
}

TEST_F(SearchDb, TwentyFiveIsKeptTwentyIsNot) {
  add("twenty-five", "2023-01-01", "Otel Deniz", std::nullopt, "Ayşe");
  add("twenty", "2023-01-02", "Otel Deniz Grand");
  add("fifteen", "2023-01-03", "Kır Evi", std::nullopt, "Ayşe");
  EXPECT_EQ(ids(search_weddings(conn(), std::nullopt, "Grand Otel", "Ayşe")), (Ranked{{"twenty-five", 25}}));
}

TEST_F(SearchDb, DateInsideASentenceFindsTheJob) {
  add("june", "2025-06-15", "Grand Otel");
  add("july", "2025-07-15", "Grand Otel");
  EXPECT_EQ(ids(search_weddings_from_message(conn(), "15.06.2025 tarihli düğünümüz")), (Ranked{{"june", 40}}));
  EXPECT_EQ(ids(search_weddings_from_message(conn(), "15 HAZİRAN 2025")), (Ranked{{"june", 40}}));
  EXPECT_EQ(ids(search_weddings_from_message(conn(), "15 HAZIRAN 2025")), (Ranked{{"june", 40}}));
}

TEST_F(SearchDb, LongMailWithQuotedHistoryFindsItsJob) {
  add("ours", "2025-06-15", "Grand Otel", "Kristal", "Ayşe", "Mehmet");
  add("same-day", "2025-06-15", "Deniz Restoran", std::nullopt, "Elif", "Can");
  add("other", "2025-09-01", "Kır Bahçesi", std::nullopt, "Zeynep", "Emre");
  std::string mail =
      "Merhaba,\nDüğünümüz 15 Haziran 2025 tarihinde Grand Otel Kristal salonunda yapıldı; gelin Ayşe, "
      "damat Mehmet. Fotoğrafları bekliyoruz.\nSaygılarımızla,\nAyşe Yılmaz\n";
  for (int i = 0; i < 100; ++i) mail += "> > Sayın Ayşe Hanım, çekim planınızı aldık, teslim altı hafta sürer.\n";
  const auto found = search_weddings_from_message(conn(), mail);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front().wedding.id, "ours");
  ASSERT_GE(found.size(), 2u);
  EXPECT_GE(found[0].score - found[1].score, 25);
}

TEST_F(SearchDb, EmptyVenueJobNoLongerMatchesEveryMessage) {
  add("empty", "2023-01-01", "", "", "", "");
  add("short", "2023-01-02", "AB", "C", "Al", "Ve");
  add("no-venue", "2023-01-03", " ", std::nullopt, "Ayşe", "Mehmet");
  EXPECT_TRUE(search_weddings(conn(), std::nullopt, "Grand Otel", "Ali Veli").empty());
  EXPECT_TRUE(search_weddings_from_message(conn(), "Merhaba, fotoğraflarımızı alabilir miyiz").empty());
  // Only the bride's name is in the text: below the threshold, and below the free-text one.
  EXPECT_TRUE(search_weddings_from_message(conn(), "Ayşe Hanım merhaba").empty());
  EXPECT_EQ(ids(search_weddings_from_message(conn(), "Ayşe Mehmet")), (Ranked{{"no-venue", 30}}));
}

TEST_F(SearchDb, MessageFoundByFirstSearch) {
  add("grand", "2025-06-15", "Grand Otel");
  add("kir", "2025-06-15", "Kır Bahçesi");
  EXPECT_EQ(ids(search_weddings_from_message(conn(), "15 Haziran 2025 Grand Otel")),
            (Ranked{{"grand", 70}, {"kir", 40}}));
}

TEST_F(SearchDb, DateMessageFindsSameDayOfOtherYears) {
  add("this", "2025-06-15", "Grand Otel");
  add("last", "2024-06-15", "Kır Bahçesi");
  add("other", "2025-06-20", "Kır Bahçesi");
  // The year written picks its job: the other year's fits less in every part and leaves.
  EXPECT_EQ(ids(search_weddings_from_message(conn(), "15 Haziran 2025")), (Ranked{{"this", 40}}));
  // Without a year, every year's job of that day and month fits alike.
  EXPECT_EQ(ids(search_weddings_from_message(conn(), "15 Haziran")), (Ranked{{"this", 40}, {"last", 40}}));
  EXPECT_TRUE(search_weddings_from_message(conn(), "3 Mart 2021").empty());
}

TEST_F(SearchDb, FreeTextFallbackFindsNames) {
  add("couple", "2025-06-15", "Grand Otel", std::nullopt, "Ayşe", "Mehmet");
  add("bride-only", "2025-06-14", "Kır Bahçesi", std::nullopt, "Ayşe", "Can");
  // Both names are found by the search itself.
  EXPECT_EQ(ids(search_weddings_from_message(conn(), "Ayşe Mehmet")), (Ranked{{"couple", 30}}));
  // Venue words of six bytes or more count 15; the whole venue 30.
  EXPECT_EQ(ids(search_weddings_from_message(conn(), "bahçesi güzeldi, Ayşe")), (Ranked{{"bride-only", 35}}));
}

TEST_F(SearchDb, OneWordMessageSkipsFreeText) {
  add("couple", "2025-06-15", "Grand Otel", std::nullopt, "Ayşe", "Mehmet");
  EXPECT_TRUE(search_weddings_from_message(conn(), "AyşeMehmet").empty());
  EXPECT_EQ(ids(search_weddings_from_message(conn(), "AyşeMehmet lütfen")), (Ranked{{"couple", 40}}));
}

// Several jobs of one date: the message's names pick the one they fit best (the jobs near it
// that it fits better in every part leave); a tie, or no name at all, leaves them side by
// side.
TEST_F(SearchDb, NamesPickBetweenJobsOfOneDate) {
  add("am", "2025-06-15", "Grand Otel", std::nullopt, "Ayşe", "Mehmet");
  add("ze", "2025-06-15", "Kır Bahçesi", std::nullopt, "Zeynep", "Emre");
  add("ae", "2025-06-15", "Deniz Restoran", std::nullopt, "Ayşe", "Emre");
  add("ec", "2025-06-15", "Moda Sahil", std::nullopt, "Elif", "Can");
  add("older", "2024-06-15", "Beyaz Köşk", std::nullopt, "Elif", "Cem");
  struct Row {
    const char* message;
    Ranked want;
  };
  // The job of 2024 is of another year than the one written: never among them.
  const Row rows[] = {
      // Both names of one couple: that job, 40 + 2 × 15; Ayşe–Emre, within the lead, fits
      // less in every part and leaves; the jobs a full lead behind stay.
      {"15 Haziran 2025 Ayşe & Mehmet", {{"am", 70}, {"ec", 40}, {"ze", 40}}},
      // Suffixes and capitals name the job as well.
      {"15 Haziran 2025 AYŞE'nin ve Mehmet'in düğünü", {{"am", 70}, {"ec", 40}, {"ze", 40}}},
      // One name that only one job of the date has.
      {"15 Haziran 2025 Zeynep", {{"ze", 55}}},
      // Ayşe–Emre fits both names, Ayşe–Mehmet and Zeynep–Emre one each.
      {"15 Haziran 2025 Ayşe ve Emre", {{"ae", 70}, {"ec", 40}}},
      // Without a year the day and month of every year fit.
      {"15 Haziran Elif Cem", {{"older", 70}, {"ae", 40}, {"am", 40}, {"ze", 40}}},
      // Ayşe alone fits two jobs equally: both stay, the others leave.
      {"15 Haziran 2025 Ayşe", {{"ae", 55}, {"am", 55}}},
      // A name inside another word names nobody.
      {"15 Haziran 2025 Kayşe", {{"ae", 40}, {"am", 40}, {"ec", 40}, {"ze", 40}}},
      {"15 Haziran 2025", {{"ae", 40}, {"am", 40}, {"ec", 40}, {"ze", 40}}},
      {"15 Haziran 2025 Can", {{"ec", 55}}},
  };
  for (const auto& r : rows) EXPECT_EQ(ids(search_weddings_from_message(conn(), r.message)), r.want) << r.message;
}

TEST(SearchedPart, CutsAtAWordAndNeverInsideACharacter) {
  const std::string word(100, 'a');
  std::string spaced;
  while (spaced.size() < 2 * kSearchedBytesPerMessage) spaced += word + " ";
  std::string letters;  // "ş" is two bytes; no white space at all
  while (letters.size() < 2 * kSearchedBytesPerMessage) letters += "aş";
  const std::string exact(kSearchedBytesPerMessage, 'x');

  EXPECT_EQ(searched_part("15 Haziran 2025 Grand Otel"), "15 Haziran 2025 Grand Otel");
  EXPECT_EQ(searched_part(exact), exact);
  EXPECT_EQ(searched_part(""), "");

  const std::string_view a = searched_part(spaced);
  EXPECT_LE(a.size(), kSearchedBytesPerMessage);
  EXPECT_GT(a.size(), kSearchedBytesPerMessage - word.size() - 2);
  EXPECT_EQ(a.back(), 'a');
  EXPECT_EQ(a.size() % (word.size() + 1), word.size());  // whole words only

  const std::string_view b = searched_part(letters);
  EXPECT_LE(b.size(), kSearchedBytesPerMessage);
  EXPECT_GE(b.size(), kSearchedBytesPerMessage - 1);
  EXPECT_EQ(letters.compare(0, b.size(), b), 0);
  EXPECT_NE(static_cast<unsigned char>(letters[b.size()]) & 0xC0, 0x80);  // cut before a character

  // White space only before one long word: the word is cut, the part is not left empty.
  const std::string indented = "  \n" + letters;
  const std::string_view c = searched_part(indented);
  EXPECT_GE(c.size(), kSearchedBytesPerMessage - 1);
  EXPECT_EQ(indented.compare(0, c.size(), c), 0);
}

// The venue's words leave the rest word by word, in the venue's order, also inside other
// words: what they leave behind is the names' raw material.
TEST(ParseCustomerMessage, VenueWordsLeaveTheRestInTheirOrder) {
  struct Row {
    std::string in;
    std::optional<std::string> venue, names;
  };
  std::string many;
  for (int n = 100000; n < 140000; ++n) many += std::to_string(n) + " ";
  const Row rows[] = {
      {"15-haziran-2025 Grand Otel", "15- -2025 Grand Otel", std::nullopt},
      {"Grand Otel Grand Otel", "Grand Otel Grand Otel", std::nullopt},
      {"Otelci Otel", "Otelci Otel", std::nullopt},
      // "Otel" goes first and leaves "ciler" of "Otelciler", which "Otelciler" no longer finds.
      {"15 Haziran 2025 Otel Otelciler", "Otel Otelciler", "ciler"},
      {"aabbc ab abc", "aabbc ab abc", std::nullopt},
      // One pass per venue word: what a removal joins is not looked at again by that word…
      {"ab xaabby", "ab xaabby", "xaby"},
      // … but by a venue word that comes later (here the same word again).
      {"ab aabbxyz ab", "ab aabbxyz ab", "xyz"},
      {many, std::string(turkish::trim_unicode_space(many)), std::nullopt},
  };
  for (const auto& r : rows) {
    const ParsedMessage p = parse_customer_message(r.in);
    EXPECT_EQ(p.venue, r.venue) << r.in.substr(0, 40);
    EXPECT_EQ(p.names, r.names) << r.in.substr(0, 40);
  }
}

TEST_F(SearchDb, ListFailurePassesUp) {
  conn().exec("ALTER TABLE weddings RENAME TO weddings_gone");
  EXPECT_THROW(search_weddings_from_message(conn(), "15 Haziran 2025"), std::exception);
  EXPECT_THROW(search_weddings(conn(), std::nullopt, "Grand Otel", std::nullopt), std::exception);
}

}  // namespace
}  // namespace vellano::wedding::search
