// ctest-labels: reports
#include "reports/xlsx.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "reports/labels.h"
#include "reports/output_file.h"
#include "reports/seed.h"
#include "reports/tr_locale.h"

namespace vellano::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs a Python script that prints the workbook as JSON. In `rows`, each cell is addressed as
// [row][column] from zero, with the value at index 0 and a type letter such as "n" or "s" at index
// 1. A failing script is reported with its output first, since the parse below may then throw on
// that text.
json read_back(const fs::path& file) {
  std::string out;
  int rc = run_command(std::string("/usr/bin/python3 '") + VELLANO_SOURCE_DIR + "/tests/reports/read_xlsx.py' '" +
                           file.string() + "'",
                       &out);
  EXPECT_EQ(rc, 0) << out;
  return json::parse(out);
}

// Prints one part of the zipped workbook as raw XML, so that a test can search the whole sheet for
// an element instead of checking cell by cell.
std::string sheet_xml(const fs::path& file) {
  std::string out;
  run_command("unzip -p '" + file.string() + "' xl/worksheets/sheet1.xml", &out);
  return out;
}

// One seeded database serves the whole suite, while each test gets its own folder. Tests only
// export from the shared database; one that needs other rows or settings opens a database of its
// own, so the row counts expected elsewhere hold.
class Workbooks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The locale is set before the database is opened, so the exports also run under it.
    ASSERT_TRUE(enter_turkish_locale());
    db_ = new db::SharedDb(open_report_db());
  }
  static void TearDownTestSuite() {
    delete db_;
    leave_turkish_locale();
  }
  void SetUp() override {
    // SetUp runs before each test, but the rows go in once. The guard is released at the end of
    // the block, which leaves the mutex free before a test exports.
    static bool seeded = false;
    if (!seeded) {
      auto g = (*db_)->lock();
      seed_reports(g.conn());
      seeded = true;
    }
    dir = make_temp_dir("xlsx");
  }
  // The file name depends on the type alone, so a second export of one type within a test replaces
  // the first; read the first back before exporting again.
  fs::path export_type(const std::string& type) {
    fs::path p = dir / (type + ".xlsx");
    reports::export_report(**db_, type, p.string());
    return p;
  }
  static db::SharedDb* db_;
  fs::path dir;
};
db::SharedDb* Workbooks::db_ = nullptr;

// Drops the fraction, so a stored width of 48.71 compares as 48. A column without a recorded width
// makes `at` throw.
int text_width_floor(const json& widths, const char* col) { return static_cast<int>(widths.at(col).get<double>()); }

TEST_F(Workbooks, JobsSheetHasNumbersTextsAndAutofit) {
  auto p = export_type("weddings");
  json wb = read_back(p);
  EXPECT_EQ(wb["sheets"], json::array({"Düğünler"}));
  const auto& rows = wb["rows"];
  // One header row and five jobs. This must stop the test on a mismatch, because indexing past the
  // end of a const JSON array is undefined.
  ASSERT_EQ(rows.size(), 6u);
  for (bool b : wb["bold"]) EXPECT_TRUE(b);
  EXPECT_EQ(rows[0][13][0], "Toplam boyut (byte)");
  // Latest date first; the job with files has its figures as numbers.
  EXPECT_EQ(rows[1][0][0], "w-1");
  EXPECT_EQ(rows[1][3][0], "Çırağan Sarayı");
  EXPECT_EQ(rows[1][9][0], "Hazır");
  // Compared with a number, so a cell holding the text "3" would fail here.
  EXPECT_EQ(rows[1][10][0], 3);
  EXPECT_EQ(rows[1][10][1], "n");
  EXPECT_EQ(rows[1][11][0], 2);
  EXPECT_EQ(rows[1][13][0], 8000);
  EXPECT_EQ(rows[2][3][0], testing::kHostileVenue);
  EXPECT_EQ(rows[2][5][0], nullptr);  // the blank bride leaves the cell empty
  // Formula-looking customer texts stay strings, unchanged.
  EXPECT_EQ(rows[3][3][0], "=HYPERLINK(\"http://x\",\"y\")");
  EXPECT_EQ(rows[3][3][1], "s");
  EXPECT_EQ(rows[3][5][0], "+90 555");
  EXPECT_EQ(rows[3][6][0], "-Ali");
  EXPECT_EQ(rows[3][7][0], "@saldiri");
  EXPECT_EQ(rows[3][8][0], "=1+1");
  EXPECT_EQ(rows[4][3][0], "Kötü\uFFFD bayt");
  EXPECT_EQ(rows[4][9][0], "archived");
  // A zero count is written as a numeric 0 and not left blank.
  EXPECT_EQ(rows[5][10][0], 0);
  EXPECT_EQ(rows[5][10][1], "n");
  EXPECT_EQ(sheet_xml(p).find("<f>"), std::string::npos);
  // Autofit: at least the longest line, header included.
  EXPECT_GE(text_width_floor(wb["widths"], "D"), static_cast<int>(reports::code_points(testing::kLongVenue)));
  // Column N is index 13, whose header "Toplam boyut (byte)" is 19 characters long.
  EXPECT_GE(text_width_floor(wb["widths"], "N"), 19);
}

TEST_F(Workbooks, DeliveriesSheetHasFixedWidthsAndThe200Newest) {
  auto p = export_type("deliveries");
  json wb = read_back(p);
  EXPECT_EQ(wb["sheets"], json::array({"Teslimatlar"}));
  const auto& rows = wb["rows"];
  // The header plus the 200 rows the sheet is limited to.
  ASSERT_EQ(rows.size(), 201u);
  // The newest is the delivery of a deleted job: its id stands in for the label.
  EXPECT_EQ(rows[1][0][0], testing::kDeletedJobId);
  EXPECT_EQ(rows[1][2][0], "ZIP hazır · e-posta bekliyor");
  EXPECT_EQ(rows[1][4][0], "—");
  EXPECT_EQ(rows[1][5][0], 0);
  EXPECT_EQ(rows[1][6][0], "Hayır");
  EXPECT_EQ(rows[1][7][0], "—");
  EXPECT_EQ(rows[1][8][0], "Başarısız");
  EXPECT_EQ(rows[1][9][0], "01.01.2026 00:00");
  EXPECT_EQ(rows[2][0][0], "Ayşe & Mehmet Öztürk");  // d-0249 of w-1
  EXPECT_EQ(rows[3][0][0], "Şükrü Ünal");            // blank bride: the groom alone
  EXPECT_EQ(rows[2][3][0], 3);
  EXPECT_EQ(rows[2][3][1], "n");
  // The decimal mark is a point even though the process runs under the Turkish locale, which uses
  // a comma.
  EXPECT_EQ(rows[2][4][0], "1.5 KB");
  EXPECT_EQ(rows[2][8][0], "Gönderildi");
  const std::pair<const char*, int> widths[] = {{"A", 30}, {"B", 12}, {"C", 24}, {"D", 12}, {"E", 12},
                                                {"F", 14}, {"G", 10}, {"H", 18}, {"I", 16}, {"J", 18}};
  for (const auto& [col, w] : widths) EXPECT_EQ(text_width_floor(wb["widths"], col), w) << col;
}

TEST_F(Workbooks, AuditSheetHas5000RowsWrapAndWidth48) {
  auto p = export_type("audit");
  json wb = read_back(p);
  EXPECT_EQ(wb["sheets"], json::array({"KVKK Denetim"}));
  const auto& rows = wb["rows"];
  // The header plus 5000 entries, newest first, so a-05000 is in row 1.
  ASSERT_EQ(rows.size(), 5001u);
  EXPECT_EQ(rows[0][6][0], "Detay");
  EXPECT_EQ(rows[1][0][0], "a-05000");
  EXPECT_EQ(rows[1][6][0], "=SUM(A1:A9)");
  EXPECT_EQ(rows[1][6][1], "s");
  EXPECT_EQ(rows[1][1][0], "sistem");
  EXPECT_EQ(rows[2][1][0], "Fotoğrafçı");
  EXPECT_EQ(rows[1][3][0], nullptr);  // no job: D and E empty
  EXPECT_EQ(rows[1][4][0], nullptr);
  EXPECT_EQ(rows[2][3][0], "Ayşe & Mehmet Öztürk");
  EXPECT_EQ(rows[1][7][0], testing::stamp(5000));
  // Index 6 is column G, the detail text: it wraps inside a fixed width of 48, while its neighbour
  // F does not wrap.
  EXPECT_TRUE(wb["wrap"][0][6]);
  EXPECT_FALSE(wb["wrap"][0][5]);
  EXPECT_EQ(text_width_floor(wb["widths"], "G"), 48);
  // A timestamp written like 2025-06-07T18:05:00+00:00 has 25 characters.
  EXPECT_GE(text_width_floor(wb["widths"], "H"), 25);
  EXPECT_EQ(sheet_xml(p).find("<f>"), std::string::npos);
}

TEST_F(Workbooks, ActivitySheet) {
  auto p = export_type("activity");
  json wb = read_back(p);
  EXPECT_EQ(wb["sheets"], json::array({"Aktivite"}));
  const auto& rows = wb["rows"];
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1][4][0], "Link yenilendi");
  EXPECT_EQ(rows[1][5][0], "@komut çalıştır");
  // This sheet gives the time in ISO form, where the deliveries sheet shows it day first.
  EXPECT_EQ(rows[1][6][0], "2025-06-07T18:05:00+00:00");
  EXPECT_EQ(rows[2][5][0], "-Teslimat iletildi");
  EXPECT_EQ(rows[3][4][0], "custom_event");
  EXPECT_TRUE(wb["wrap"][0][5]);
  EXPECT_EQ(text_width_floor(wb["widths"], "F"), 48);
}

TEST_F(Workbooks, SameCellsAndWidthsUnderTheCAndTheTurkishLocale) {
  for (const char* type : {"weddings", "audit"}) {
    // Both exports go to the same path, so each is read back before the next. Every round ends in
    // the Turkish locale, which is what the later tests expect.
    std::setlocale(LC_ALL, "C");
    json c = read_back(export_type(type));
    ASSERT_TRUE(enter_turkish_locale());
    json tr = read_back(export_type(type));
    EXPECT_EQ(c, tr) << type;
  }
}

TEST_F(Workbooks, FileIsWrittenWhileTheMutexIsFree) {
  // Earlier tests in the same process have already written files, so only the difference is
  // meaningful.
  auto before = reports::testing::writes_committed();
  export_type("weddings");
  EXPECT_EQ(reports::testing::writes_committed(), before + 1);
  EXPECT_EQ(reports::testing::writes_under_db_mutex(), 0u);
}

TEST_F(Workbooks, UnknownTypesWriteNothing) {
  // Type names must match exactly: neither a capital letter nor a trailing space is forgiven.
  for (const char* type : {"Weddings", "", "summary", "audit "}) {
    fs::path p = dir / "x.xlsx";
    try {
      reports::export_report(**db_, type, p.string());
      ADD_FAILURE() << type;
    } catch (const support::Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Bilinmeyen rapor türü: ") + type);
    }
    EXPECT_FALSE(fs::exists(p));
  }
}

TEST_F(Workbooks, MissingFolderAndOverlongCellLeaveNoFileAndKeepTheEarlierOne) {
  // The folder "yok" is never created, so the export has nowhere to write; its message must start
  // with the fixed text and name the full path.
  fs::path missing = dir / "yok" / "r.xlsx";
  try {
    reports::export_report(**db_, "weddings", missing.string());
    ADD_FAILURE();
  } catch (const support::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Excel dosyası kaydedilemedi: ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos) << e.what();
  }
  // An earlier file survives a failing export, and no temporary file is left behind.
  fs::path p = dir / "kvkk.xlsx";
  write_file(p, "önceki");
  auto big = open_report_db("big");
  {
    auto g = big->lock();
    seed_reports(g.conn(), 0, 1);
    // With no WHERE clause, each audit row gets 40,000 characters, above the 32,767 a cell may
    // hold. The separate database keeps this text away from the other tests.
    g->execute("UPDATE audit_log SET details = ?1", std::string(40000, 'x'));
  }
  try {
    reports::export_report(*big, "audit", p.string());
    ADD_FAILURE();
  } catch (const support::Error& e) {
    EXPECT_STREQ(e.what(), "hücre metni 32.767 karakter sınırını aşıyor");
  }
  EXPECT_EQ(read_file(p), "önceki");
  int entries = 0;
  // Each comparison adds 0 or 1, so the sum is the number of leftover names containing ".tmp-".
  for (const auto& e : fs::directory_iterator(dir)) entries += e.path().filename().string().find(".tmp-") != std::string::npos;
  EXPECT_EQ(entries, 0);
  // A second export replaces the first file.
  reports::export_report(**db_, "activity", p.string());
  EXPECT_EQ(read_back(p)["sheets"], json::array({"Aktivite"}));
}

// The event column names the contact file of the active preset; the message column is
// the text stored when the file was written, whatever it says.
TEST_F(Workbooks, ActivitySheetNamesThePresetsContactFile) {
  // A database of its own, because the preset changed below would otherwise alter the shared one.
  auto db = open_report_db("preset");
  {
    auto g = db->lock();
    g->exec(R"sql(
INSERT INTO activity_log (id, wedding_id, delivery_id, event_type, message, created_at) VALUES
 ('ac-1', NULL, NULL, 'contact_json_saved', 'contact.json kaydedildi: Ana klasör', '2025-06-07T18:05:00+00:00');
)sql");
  }
  const std::pair<const char*, const char*> rows[] = {
      {"wedding", "contact.json kaydedildi"},
      {"architecture", ".vellano.json kaydedildi"},
      {"real_estate", ".vellano.json kaydedildi"},
  };
  for (const auto& [preset, label] : rows) {
    {
      auto g = db->lock();
      // The first round may insert the key and later rounds update it, so the same statement
      // serves all three presets.
      g->execute("INSERT INTO settings (key, value) VALUES ('workspace_preset', ?1) "
                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                 std::string(preset));
    }
    fs::path p = dir / (std::string(preset) + ".xlsx");
    reports::export_report(*db, "activity", p.string());
    const json wb = read_back(p);
    ASSERT_EQ(wb["rows"].size(), 2u) << preset;
    // The same stored row gives a different label in each round, so the label is worked out from
    // the setting at export time.
    EXPECT_EQ(wb["rows"][1][4][0], label) << preset;
    EXPECT_EQ(wb["rows"][1][5][0], "contact.json kaydedildi: Ana klasör") << preset;
  }
}

TEST_F(Workbooks, EmptyDatabaseGivesHeadersOnly) {
  auto empty = open_report_db("empty");
  for (const char* type : {"weddings", "deliveries", "audit", "activity"}) {
    fs::path p = dir / (std::string(type) + "-bos.xlsx");
    // The return value is 0 because the header is not counted, yet a readable file with that one
    // row is still written.
    EXPECT_EQ(reports::export_report(*empty, type, p.string()), 0u);
    EXPECT_EQ(read_back(p)["rows"].size(), 1u) << type;
  }
}

}  // namespace
}  // namespace vellano::testing
