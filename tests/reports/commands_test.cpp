// ctest-labels: reports bridge
#include <gtest/gtest.h>

#include <filesystem>

#include "app/bridge_fixture.h"
#include "reports/seed.h"
#include "reports/tr_locale.h"

namespace vellano::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs the two report export commands the way the app's bridge does and checks the answered path,
// the row count, the error texts and what is left on disk. SetUp seeds the database that the base
// fixture holds and makes an output folder, and the tests then pass their arguments as JSON. A
// test uses ok() where the command must succeed and call() where it reads the failure itself. The
// whole suite runs under the Turkish locale, which is entered once before the first test and left
// after the last.
class ReportCommands : public AppFixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(enter_turkish_locale()); }
  static void TearDownTestSuite() { leave_turkish_locale(); }
  void SetUp() override {
    AppFixture::SetUp();
    // The guard ends with SetUp, so the mutex is free again when a test runs its command.
    auto g = db->lock();
    // The counts expected below follow from these arguments: 3 and 4 give 4 deliveries and 4 audit
    // rows, beside 5 weddings and 3 activities.
    seed_reports(g.conn(), 3, 4);
    out = make_temp_dir("cmd");
  }
  fs::path out;
};

TEST_F(ReportCommands, BothCommandsAnswerPathAndRowCount) {
  const std::tuple<const char*, const char*, int> cases[] = {
      {"export_report_excel", "weddings", 5}, {"export_report_excel", "deliveries", 4},
      {"export_report_excel", "audit", 4},    {"export_report_excel", "activity", 3},
      {"export_report_pdf", "weddings", 5},   {"export_report_pdf", "deliveries", 4},
      {"export_report_pdf", "audit", 4},      {"export_report_pdf", "activity", 3}};
  for (const auto& [cmd, type, rows] : cases) {
    // The name has no extension, and the answer must equal it exactly, so a command that added one
    // would fail here. Command and type together keep the eight files apart.
    fs::path p = out / (std::string(cmd) + "-" + type);
    auto v = ok(cmd, json{{"reportType", type}, {"destPath", p.string()}});
    EXPECT_EQ(v["path"], p.string());
    EXPECT_EQ(v["rowCount"], rows) << cmd << " " << type;
    EXPECT_TRUE(fs::exists(p));
  }
}

TEST_F(ReportCommands, UnknownTypesAndMissingFoldersFailWithTheirTexts) {
  for (const char* cmd : {"export_report_excel", "export_report_pdf"}) {
    // The type is matched by exact case, and an empty one is refused like an unknown one. The
    // error then ends right after the colon and space.
    for (const char* type : {"Weddings", "", "summary"}) {
      fs::path p = out / "bilinmeyen";
      auto r = call(cmd, json{{"reportType", type}, {"destPath", p.string()}});
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, std::string("Bilinmeyen rapor türü: ") + type);
      EXPECT_FALSE(fs::exists(p));
    }
  }
  // Nothing creates "yok", so the save itself fails. The Excel text goes on with a cause and is
  // compared by its start, while the PDF text ends with the path and is compared whole.
  fs::path missing = out / "yok" / "r";
  auto x = call("export_report_excel", json{{"reportType", "audit"}, {"destPath", missing.string()}});
  EXPECT_FALSE(x.ok);
  EXPECT_EQ(x.error.rfind("Excel dosyası kaydedilemedi: ", 0), 0u) << x.error;
  auto p = call("export_report_pdf", json{{"reportType", "audit"}, {"destPath", missing.string()}});
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.error, "PDF kaydedilemedi: " + missing.string());
  auto bad = call("export_report_pdf", json{{"reportType", "audit"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, "invalid args `destPath` for command `export_report_pdf`: missing required key destPath");
}

TEST_F(ReportCommands, ALockedKeyringFailsNoReport) {
  // Reports must not depend on the secret store: with its reads failing, the count stays at 5.
  secrets->fail_reads(true);
  for (const char* cmd : {"export_report_excel", "export_report_pdf"}) {
    fs::path p = out / (std::string(cmd) + ".kilitli");
    auto v = ok(cmd, json{{"reportType", "weddings"}, {"destPath", p.string()}});
    EXPECT_EQ(v["rowCount"], 5);
  }
}

}  // namespace
}  // namespace vellano::testing
