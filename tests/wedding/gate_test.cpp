// ctest-labels: jobs
#include "wedding/gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "db/database.h"
#include "support/temp_home.h"

namespace vellano::wedding::gate {
namespace {

using Kind = DeliveryGate::Kind;

SearchGaps gaps(bool date, bool venue, bool names) { return SearchGaps{date, venue, names}; }

TEST(AnalyzeSearchGaps, Table) {
  const std::vector<std::pair<const char*, SearchGaps>> rows = {
      {"", gaps(true, true, true)},
      {"   ", gaps(true, true, true)},
      {"15 Haziran Grand Otel", gaps(false, false, true)},
      {"15 Haziran 2025 Grand Otel", gaps(false, false, false)},
      {"Merhaba", gaps(true, false, true)},
      {"15 Haziran Ali", gaps(false, true, false)},
      {"ok", gaps(true, true, true)},
      {"düğün çekimi için", gaps(true, false, true)},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(analyze_search_gaps(text), want) << text;
}

TEST(IsStrongEnoughMatch, Table) {
  struct Row {
    const char *current, *search;
    double score;
    bool want;
  };
  const char* full = "15 Haziran 2025 Grand Otel";
  const std::vector<Row> rows = {
      {"", "", 49.9, false},
      {full, full, 49.9, false},
      {"", "", 70, true},
      {"", full, 65, true},
      {"", full, 60, true},
      {"", full, 58, false},
      {full, full, 58, true},
      {full, "x", 58, true},  // the longer text is examined: here the current message
      // Date and names without a venue: enough at 60, not below.
      {"", "15 Haziran 2025 Ali", 60, true},
      {"", "15 Haziran 2025 Ali", 59, false},
      // First test: venue and names both count (names from what the venue words leave).
      {"", "15 Haziran 2025 Otel Otelciler", 50, true},
      {"Merhaba", "", 65, false},
      // Second test: a one-word current message passes only when it holds a date.
      {"15.06.2025", "Grand Otel Ayşe Mehmet 15.06.2025", 58, true},
      {"teşekkürler", "Grand Otel Ayşe Mehmet 15.06.2025", 58, false},
      {"Ayşe hanım", "Grand Otel Ayşe Mehmet 15.06.2025", 58, true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(is_strong_enough_match(r.current, r.search, r.score), r.want)
        << "'" << r.current << "' / '" << r.search << "' @ " << r.score;
  }
}

std::string this_year() {
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return fmt::format("{}", static_cast<int>(std::chrono::year_month_day{today}.year()));
}

// A full text without gaps: the date gives 40 for a job of that day (nothing for another
// year's: the text is not about it), the venue 30 when it is named, each name of the
// couple 15.
constexpr const char* kFull = "15 Haziran 2025 Grand Otel Ayşe Mehmet";

class Gate : public ::testing::Test {
 protected:
  void SetUp() override { db_.emplace((testing::make_temp_dir("gate") / "vellano.db").string()); }

  void add(const std::string& id, const std::string& date, const std::string& venue,
           std::optional<std::string> bride = std::nullopt, std::optional<std::string> groom = std::nullopt) {
    db_->conn().execute(
        "INSERT INTO weddings (id, date, venue, bride_name, groom_name, email_primary, phone_primary, status, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'a@b.c', '+905551112233', 'pending', "
        "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')",
        id, date, venue, bride, groom);
  }

  // `on_record`: the conversation's sender is one of the job's own addresses or numbers.
  DeliveryGate gate(const std::string& text, const std::string& job, const std::string& preset = "wedding",
                    bool on_record = true) {
    return check_delivery_gate(db_->conn(), preset, text, job, on_record);
  }

  std::optional<db::Database> db_;
};

TEST_F(Gate, MissingDetailsByPreset) {
  DeliveryGate g = gate("  ", "job");
  EXPECT_EQ(g.kind, Kind::MissingDetails);
  EXPECT_EQ(g.gaps, gaps(true, true, true));

  g = gate("15 Haziran Grand Otel", "job");
  EXPECT_EQ(g.kind, Kind::MissingDetails);
  EXPECT_EQ(g.gaps, gaps(false, false, true));
  EXPECT_EQ(gate("15 Haziran Grand Otel", "job", "photo").kind, Kind::MissingDetails);
  EXPECT_EQ(gate("15 Haziran Grand Otel", "job", "Architecture").kind, Kind::MissingDetails);

  // Names are not required for architecture and real estate: the text goes on to the search.
  add("job", this_year() + "-06-15", "Grand Otel");
  EXPECT_EQ(gate("15 Haziran Grand Otel", "job", "architecture").kind, Kind::Allowed);
  EXPECT_EQ(gate("15 Haziran Grand Otel", "job", " real_estate ").kind, Kind::Allowed);
  g = gate("Grand Otel Ayşe Mehmet", "job", "architecture");
  EXPECT_EQ(g.kind, Kind::MissingDetails);
  EXPECT_EQ(g.gaps, gaps(true, false, true));
}

TEST_F(Gate, NoMatch) {
  EXPECT_EQ(gate(kFull, "job").kind, Kind::NoMatch);
  add("job", "2019-01-01", "Deniz Restoran");
  EXPECT_EQ(gate(kFull, "job").kind, Kind::NoMatch);
}

TEST_F(Gate, SearchErrorReadsAsNoMatch) {
  add("job", "2025-06-15", "Grand Otel", "Ayşe", "Mehmet");
  db_->conn().exec("ALTER TABLE weddings RENAME TO weddings_gone");
  EXPECT_EQ(gate(kFull, "job").kind, Kind::NoMatch);
}

// 85 (the date, the venue, the bride) and 65 (another day of the month, the venue, the
// groom): each fits a part better than the other, so the lead decides.
TEST_F(Gate, AmbiguousBelowTwentyFiveApart) {
  add("best", "2025-06-15", "Grand Otel", "Ayşe", "Emre");
  add("second", "2025-06-20", "Grand Otel", "Zeynep", "Mehmet");
  EXPECT_EQ(gate(kFull, "best").kind, Kind::Ambiguous);
}

TEST_F(Gate, ExactlyTwentyFiveApartIsClear) {
  add("best", "2025-06-15", "Grand Otel", "Ayşe", "Emre");     // 85
  add("second", "2025-07-01", "Grand Otel", "Ayşe", "Mehmet");  // 60: another month, the venue, both names
  EXPECT_EQ(gate(kFull, "best").kind, Kind::Allowed);
  EXPECT_EQ(gate(kFull, "second").kind, Kind::OtherWedding);
}

// Jobs near the best that it fits better in every part are no look-alikes.
TEST_F(Gate, AJobTheBestFitsBetterInEveryPartIsNoLookAlike) {
  add("best", "2025-06-15", "Grand Otel", "Ayşe", "Mehmet");  // 100
  add("second", "2025-06-15", "Grand Otel", "Ayşe", "Emre");  // 85
  EXPECT_EQ(gate(kFull, "best").kind, Kind::Allowed);
  // Two jobs that fit equally stay a question.
  db_->conn().exec("DELETE FROM weddings");
  add("one", "2025-06-15", "Grand Otel", "Ayşe", "Emre");
  add("two", "2025-06-15", "Grand Otel", "Zeynep", "Mehmet");
  EXPECT_EQ(gate(kFull, "one").kind, Kind::Ambiguous);
}

TEST_F(Gate, SingleResultVerdicts) {
  add("job", "2025-06-15", "Grand Otel", "Ayşe", "Mehmet");
  EXPECT_EQ(gate(kFull, "job").kind, Kind::Allowed);
  EXPECT_EQ(gate(kFull, "another").kind, Kind::OtherWedding);
}

// A year written that is not the job's: the text is not about it («15 Haziran 2025» is no
// date of a job on 2024-06-15, however well the rest fits); without a year it is.
TEST_F(Gate, AnotherYearWrittenIsAnotherJob) {
  add("job", "2024-06-15", "Grand Otel", "Ayşe", "Mehmet");
  EXPECT_EQ(gate(kFull, "job").kind, Kind::NoMatch);
  EXPECT_EQ(gate("15.06.2025 Grand Otel Ayşe Mehmet", "job").kind, Kind::NoMatch);
  EXPECT_EQ(gate("15 Haziran 2024 Grand Otel Ayşe Mehmet", "job").kind, Kind::Allowed);
  EXPECT_EQ(gate("15 Haziran Grand Otel Ayşe Mehmet", "job").kind, Kind::Allowed);
}

// From a sender who is not one of the job's addresses, the couple must be named, however
// long the text; the job's own address keeps the reading by length. Without names asked
// (architecture, real estate) only the venue's whole name tells the place.
TEST_F(Gate, WhoWritesAndWhatTheWorkspaceAsks) {
  add("job", "2025-06-15", "Tarihi Gümrük Binası", "Ayşe", "Mehmet");
  add("other", "2025-06-15", "Kristal Balo Salonu", "Zeynep", "Emre");
  const std::string long_text = "15 Haziran 2025 Tarihi Gümrük Binası düğününün fotoğrafları için yazıyoruz";
  DeliveryGate g = gate(long_text, "job", "wedding", false);
  EXPECT_EQ(g.kind, Kind::MissingDetails);
  EXPECT_EQ(g.gaps, gaps(false, false, true));
  EXPECT_EQ(gate(long_text, "job", "wedding", true).kind, Kind::Allowed);
  EXPECT_EQ(gate(long_text + ", Ayşe", "job", "wedding", false).kind, Kind::Allowed);
  // The short form alone, without a name, is asked of everyone.
  g = gate("15 Haziran 2025 Gümrük'teki düğünün fotoğrafları için yazıyoruz", "job", "wedding", true);
  EXPECT_EQ(g.kind, Kind::MissingDetails);
  EXPECT_EQ(g.gaps, gaps(false, false, true));

  for (const char* preset : {"architecture", "real_estate"}) {
    SCOPED_TRACE(preset);
    EXPECT_EQ(gate("15 Haziran 2025 Tarihi Gümrük Binası", "job", preset, false).kind, Kind::Allowed);
    g = gate("15 Haziran 2025 Gümrük", "job", preset, true);
    EXPECT_EQ(g.kind, Kind::MissingDetails);
    EXPECT_EQ(g.gaps.missing_venue, true);
  }
}

TEST_F(Gate, WeakMatchCarriesTheScore) {
  add("job", "2025-06-15", "Deniz Restoran", "Zeynep", "Emre");
  DeliveryGate g = gate(kFull, "job");
  EXPECT_EQ(g.kind, Kind::WeakMatch);
  EXPECT_EQ(g.score, 40);
}

// A date that is not the job's is no date of that job: the gate asks for it.
TEST_F(Gate, ADateOfAnotherDayIsMissingForTheJob) {
  add("job", "2025-06-20", "Grand Otel", "Ayşe", "Mehmet");
  DeliveryGate g = gate(kFull, "job");
  EXPECT_EQ(g.kind, Kind::MissingDetails);
  EXPECT_EQ(g.gaps, gaps(true, false, false));
}

TEST_F(Gate, FiftyFiveIsWeakSeventyWithADateAndAVenueIsAllowed) {
  add("job", "2025-06-15", "Deniz Restoran", "Ayşe", "Emre");
  DeliveryGate g = gate(kFull, "job");
  EXPECT_EQ(g.kind, Kind::WeakMatch);
  EXPECT_EQ(g.score, 55);

  // A job without names, from its own address: the date and the venue are enough.
  db_->conn().exec("DELETE FROM weddings");
  add("job", "2025-06-15", "Grand Otel");
  EXPECT_EQ(gate(kFull, "job").kind, Kind::Allowed);
}

}  // namespace
}  // namespace vellano::wedding::gate
