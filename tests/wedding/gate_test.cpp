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

// A full text without gaps. Venue "Grand Otel Ayşe Mehmet" against the jobs below: the
// whole venue contained gives 30, each shared word 10; the date gives 40 or 35.
constexpr const char* kFull = "15 Haziran 2025 Grand Otel Ayşe Mehmet";

class Gate : public ::testing::Test {
 protected:
  void SetUp() override { db_.emplace((testing::make_temp_dir("gate") / "vellano.db").string()); }

  void add(const std::string& id, const std::string& date, const std::string& venue) {
    db_->conn().execute(
        "INSERT INTO weddings (id, date, venue, email_primary, phone_primary, status, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, 'a@b.c', '+905551112233', 'pending', '2025-01-01T00:00:00+00:00', "
        "'2025-01-01T00:00:00+00:00')",
        id, date, venue);
  }
  // Scores against kFull.
  void add80(const std::string& id) { add(id, "2025-06-15", "Mehmet Ayşe Otel Grand"); }
  void add75(const std::string& id) { add(id, "2024-06-15", "Mehmet Ayşe Otel Grand"); }
  void add60(const std::string& id) { add(id, "2025-06-15", "Grand Palas Otel"); }
  void add55(const std::string& id) { add(id, "2024-06-15", "Grand Palas Otel"); }
  void add30(const std::string& id) { add(id, "2023-01-01", "Grand Otel"); }

  DeliveryGate gate(const std::string& text, const std::string& job, const std::string& preset = "wedding") {
    return check_delivery_gate(db_->conn(), preset, text, job);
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
  add80("job");
  db_->conn().exec("ALTER TABLE weddings RENAME TO weddings_gone");
  EXPECT_EQ(gate(kFull, "job").kind, Kind::NoMatch);
}

TEST_F(Gate, AmbiguousBelowTwentyFiveApart) {
  add80("best");
  add60("second");
  EXPECT_EQ(gate(kFull, "best").kind, Kind::Ambiguous);
}

TEST_F(Gate, ExactlyTwentyFiveApartIsClear) {
  add80("best");
  add55("second");
  EXPECT_EQ(gate(kFull, "best").kind, Kind::Allowed);
  EXPECT_EQ(gate(kFull, "second").kind, Kind::OtherWedding);
}

TEST_F(Gate, SingleResultVerdicts) {
  add75("job");
  EXPECT_EQ(gate(kFull, "job").kind, Kind::Allowed);
  EXPECT_EQ(gate(kFull, "another").kind, Kind::OtherWedding);
}

TEST_F(Gate, WeakMatchCarriesTheScore) {
  add30("job");
  DeliveryGate g = gate(kFull, "job");
  EXPECT_EQ(g.kind, Kind::WeakMatch);
  EXPECT_EQ(g.score, 30);
}

TEST_F(Gate, FiftyFiveIsWeakSixtyIsAllowed) {
  add55("job");
  DeliveryGate g = gate(kFull, "job");
  EXPECT_EQ(g.kind, Kind::WeakMatch);
  EXPECT_EQ(g.score, 55);

  db_->conn().exec("DELETE FROM weddings");
  add60("job");
  EXPECT_EQ(gate(kFull, "job").kind, Kind::Allowed);
}

}  // namespace
}  // namespace vellano::wedding::gate
