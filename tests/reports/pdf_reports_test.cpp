// ctest-labels: reports
#include "reports/pdf/list_reports.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>

#include "platform/user_dirs.h"
#include "reports/output_file.h"
#include "reports/pdf/fonts.h"
#include "reports/pdf/frame.h"
#include "reports/read_back.h"
#include "reports/seed.h"
#include "reports/tr_locale.h"
#include "settings/store.h"
#include "support/clock.h"
#include "support/error.h"

namespace vellano::testing {
namespace {

namespace fs = std::filesystem;

// Exports real PDF reports from a seeded database and inspects the files with qpdf and the poppler
// tools, as a reader would see them. The suite shares one database, so its tests only read it; a
// test that needs other contents opens its own. Usually export_type writes a report and checks its
// row count, then check_pdf verifies title, page size and fonts and hands back the text to search.
// Other tests cover failed writes, unreadable fonts, locking and the output folder.
class PdfReports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(enter_turkish_locale());
    db_ = new db::SharedDb(open_report_db());
    auto g = (*db_)->lock();
    seed_reports(g.conn());
  }
  static void TearDownTestSuite() {
    delete db_;
    leave_turkish_locale();
  }
  void SetUp() override { dir = make_temp_dir("pdf"); }
  void TearDown() override { support::clock::testing::reset(); }

  fs::path export_type(db::DbMutex& db, const std::string& type, std::size_t expect) {
    fs::path p = dir / (type + ".pdf");
    // A fatal assertion needs a function that returns void, so a wrong count is only recorded here
    // and the path is still answered.
    EXPECT_EQ(reports::pdf::export_table_report_pdf(db, type, p.string()), expect) << type;
    return p;
  }

  // Checks the file as a PDF reader would; answers its text.
  std::string check_pdf(const fs::path& p, const std::string& title) {
    // The path goes into shell commands between single quotes, so it must not hold one itself.
    std::string q = p.string();
    tool("qpdf --check '" + q + "'");
    std::string info = tool("pdfinfo '" + q + "'");
    auto at = info.find("Title:");
    if (at == std::string::npos) {
      ADD_FAILURE() << info;
      return {};
    }
    // Takes what follows the six characters of "Title:" up to the line end. The next line drops
    // the padding, so "Title:   Teslimatlar" gives "Teslimatlar".
    std::string title_line = info.substr(at + 6, info.find('\n', at) - at - 6);
    EXPECT_EQ(title_line.substr(title_line.find_first_not_of(' ')), title) << info;
    // With KEEP_PDF set, a copy is kept to look at by eye; the target folder must already be
    // there.
    if (getenv("KEEP_PDF")) run_command("cp '" + q + "' /tmp/pdfsmoke/");
    EXPECT_NE(info.find("841.89 x 595.276 pts (A4)"), std::string::npos) << info;
    EXPECT_NE(info.find("Pages:"), std::string::npos) << info;
    std::string fonts = tool("pdffonts '" + q + "'");
    std::istringstream lines(fonts);
    std::string line;
    int faces = 0;
    // pdffonts starts with a line of column names and a line of dashes, and both are skipped.
    std::getline(lines, line);
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      if (line.empty()) continue;
      ++faces;
      std::string name = line.substr(0, line.find(' '));
      // An embedded subset has a tag before its name, as in "ABCDEF+DejaVuSans". Without a "+",
      // npos + 1 wraps to 0 and the whole name is kept.
      name = name.substr(name.find('+') + 1);
      EXPECT_TRUE(name == "DejaVuSans" || name == "DejaVuSans-Bold") << line;
      EXPECT_NE(line.find(" yes yes "), std::string::npos) << line;  // embedded, subset
    }
    // With no fonts listed, the loop would check nothing and pass.
    EXPECT_GT(faces, 0);
    return tool("pdftotext '" + q + "' -");
  }

  static db::SharedDb* db_;
  fs::path dir;
};
db::SharedDb* PdfReports::db_ = nullptr;

TEST_F(PdfReports, JobsReportShowsVenuesAndCutsAndTheHostileVenueVerbatim) {
  support::clock::testing::set(std::chrono::sys_days{std::chrono::year{2026} / 3 / 15} + std::chrono::hours{12});
  auto p = export_type(**db_, "weddings", 5);
  std::string text = check_pdf(p, "Düğün Listesi");
  std::string f = flat(text);
  // The layout puts two spaces on each side of the bar, and the flattened text has one.
  EXPECT_NE(f.find("Oluşturulma: 15.03.2026 | 5 kayıt"), std::string::npos) << f;
  // Markup and formula text must print as typed, and the byte that is not UTF-8 must show as the
  // replacement character.
  for (const char* venue : {"Çırağan Sarayı", "A & B <b>", "=HYPERLINK(\"http://x\",\"y\")", "Kötü\uFFFD bayt"})
    EXPECT_NE(f.find(venue), std::string::npos) << venue;
  // 37 characters cut to 28: 27 and the ellipsis.
  EXPECT_NE(f.find("Boğaziçi Manzaralı Kır Düğü…"), std::string::npos) << f;
  EXPECT_NE(f.find("Teslim Edildi"), std::string::npos);
  EXPECT_NE(f.find("Bu rapor Vellano uygulamasındaki yerel veritabanı"), std::string::npos);
}

TEST_F(PdfReports, DeliveriesReportLists200AndCutsTheOrphanId) {
  auto p = export_type(**db_, "deliveries", 200);
  std::string f = flat(check_pdf(p, "Teslimatlar"));
  EXPECT_NE(f.find("200 kayıt"), std::string::npos);
  // A delivery whose job is gone shows the job's id instead of a name, cut to 24 characters: 23
  // and the ellipsis.
  EXPECT_NE(f.find(kDeletedJobId.substr(0, 23) + "…"), std::string::npos) << f.substr(0, 2000);
  EXPECT_NE(f.find("ZIP hazır · e-posta b…"), std::string::npos);
  EXPECT_NE(f.find("Ayşe & Mehmet Öztürk"), std::string::npos);
  EXPECT_NE(f.find("1.5 KB"), std::string::npos);
}

TEST_F(PdfReports, AuditAndActivityReports) {
  auto p = export_type(**db_, "audit", 5000);
  std::string f = flat(check_pdf(p, "KVKK Denetim"));
  EXPECT_NE(f.find("5000 kayıt"), std::string::npos);
  EXPECT_NE(f.find("Fotoğrafçı"), std::string::npos);
  std::string joined = f;
  // The long run of letters wraps in its cell, which leaves gaps in the extracted text. With the
  // spaces removed, 39 letters and the ellipsis show the 40-character cut.
  std::erase(joined, ' ');
  EXPECT_NE(joined.find(std::string(39, 'd') + "…"), std::string::npos);
  EXPECT_NE(f.find("=SUM(A1:A9)"), std::string::npos);
  auto a = export_type(**db_, "activity", 3);
  std::string g = flat(check_pdf(a, "Aktivite Günlüğü"));
  EXPECT_NE(g.find("Link yenilendi"), std::string::npos);
  EXPECT_NE(g.find("@komut çalıştır"), std::string::npos);
  EXPECT_NE(g.find("07.06.2025 18:05"), std::string::npos);
}

TEST_F(PdfReports, EmptyDatabaseGivesTheNoteForEveryReport) {
  // A report with no rows is still a full PDF: it passes the same checks, with the note in place
  // of the table.
  auto empty = open_report_db("empty");
  const std::pair<const char*, const char*> reports[] = {
      {"weddings", "Düğün Listesi"}, {"deliveries", "Teslimatlar"}, {"audit", "KVKK Denetim"}, {"activity", "Aktivite Günlüğü"}};
  for (const auto& [type, title] : reports) {
    auto p = export_type(*empty, type, 0);
    std::string f = flat(check_pdf(p, title));
    EXPECT_NE(f.find("Kayıt bulunmuyor."), std::string::npos) << type;
    EXPECT_NE(f.find("| 0 kayıt"), std::string::npos) << type;
  }
}

TEST_F(PdfReports, PhotoPresetRenamesTitleAndJobColumn) {
  auto db = open_report_db("photo");
  {
    // The guard is limited to this block because the exports below are handed the same mutex.
    auto g = db->lock();
    // These arguments give 2 deliveries and 2 audit rows, the counts expected below.
    seed_reports(g.conn(), 1, 2);
    settings::store::set_setting(g.conn(), "workspace_preset", "photo");
  }
  auto labels = branding::preset_labels("photo");
  std::string f = flat(check_pdf(export_type(*db, "weddings", 5), std::string(labels.list_title)));
  EXPECT_NE(f.find("Çift"), std::string::npos);
  std::string a = flat(check_pdf(export_type(*db, "audit", 2), "KVKK Denetim"));
  EXPECT_NE(a.find(std::string(labels.column_label)), std::string::npos);
  std::string d = flat(check_pdf(export_type(*db, "deliveries", 2), "Teslimatlar"));
  // The deliveries report is still expected to contain this word under the photo preset.
  EXPECT_NE(d.find("Düğün"), std::string::npos);
}

TEST_F(PdfReports, FailuresWriteNothingAndKeepTheEarlierFile) {
  for (const char* type : {"Weddings", "", "summary"}) {
    fs::path p = dir / "x.pdf";
    try {
      reports::pdf::export_table_report_pdf(**db_, type, p.string());
      // Reached only when the export does not throw, which would otherwise pass unnoticed.
      ADD_FAILURE() << type;
    } catch (const support::Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Bilinmeyen rapor türü: ") + type);
    }
    EXPECT_FALSE(fs::exists(p));
  }
  fs::path missing = dir / "yok" / "r.pdf";
  try {
    reports::pdf::export_table_report_pdf(**db_, "weddings", missing.string());
    ADD_FAILURE();
  } catch (const support::Error& e) {
    EXPECT_EQ(std::string(e.what()), "PDF kaydedilemedi: " + missing.string());
    // The error carries its cause beneath the text shown to the user.
    EXPECT_GE(e.chain().size(), 2u);
  }
  // A write that fails halfway (the file-size limit stands in for a full disk, and holds
  // for root too): the earlier report stays as it was and no temporary file is left.
  fs::path p = dir / "r.pdf";
  write_file(p, "önceki");
  // Writing past the limit raises SIGXFSZ, which by default ends the process. When it is ignored,
  // the write fails with an error that the export can report.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit is lowered, so the old one can be put back without special rights. The
  // audit report with its 5000 rows has to be larger than these 16 KiB for the write to fail.
  small.rlim_cur = 16 * 1024;
  setrlimit(RLIMIT_FSIZE, &small);
  try {
    reports::pdf::export_table_report_pdf(**db_, "audit", p.string());
    ADD_FAILURE();
  } catch (const support::Error& e) {
    EXPECT_EQ(std::string(e.what()), "PDF kaydedilemedi: " + p.string());
  }
  // The limit holds for the whole process, so it is lifted before any later test writes a file.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(read_file(p), "önceki");
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos);
  // A second export replaces the first file.
  fs::path again = dir / "again.pdf";
  write_file(again, "önceki");
  reports::pdf::export_table_report_pdf(**db_, "activity", again.string());
  // The file now starts with the PDF signature, so the earlier text is gone.
  EXPECT_EQ(read_file(again).rfind("%PDF-", 0), 0u);
}

TEST_F(PdfReports, FileIsWrittenWhileTheMutexIsFree) {
  // The counter runs on across tests, so only its growth is compared. The count of writes under
  // the mutex must be zero for all exports so far.
  auto before = reports::testing::writes_committed();
  export_type(**db_, "activity", 3);
  EXPECT_EQ(reports::testing::writes_committed(), before + 1);
  EXPECT_EQ(reports::testing::writes_under_db_mutex(), 0u);
}

TEST_F(PdfReports, AFaceThatCannotBeReadFailsTheReportWithItsText) {
  using reports::pdf::testing::BrokenFace;
  const std::pair<BrokenFace, const char*> cases[] = {{BrokenFace::book, "PDF yazı tipi yüklenemedi"},
                                                     {BrokenFace::bold, "PDF kalın yazı tipi yüklenemedi"}};
  for (const auto& [face, text] : cases) {
    reports::pdf::testing::break_face(face);
    fs::path p = dir / "yazitipi.pdf";
    try {
      reports::pdf::export_table_report_pdf(**db_, "activity", p.string());
      ADD_FAILURE() << text;
    } catch (const support::Error& e) {
      EXPECT_STREQ(e.what(), text);
      // The chain holds exactly the shown text and one cause.
      EXPECT_EQ(e.chain().size(), 2u);
    }
    // The broken face stays set until it is reset, and later exports would fail too.
    reports::pdf::testing::break_face(BrokenFace::none);
    EXPECT_FALSE(fs::exists(p));
  }
  // A failed load must not be remembered: with the faces whole again, the same process exports
  // normally.
  export_type(**db_, "activity", 3);
}

TEST_F(PdfReports, EmbeddedFontsAreDebiansFiles) {
  // Compared byte for byte, so the DejaVu files must be installed at these paths, and an updated
  // font there needs the embedded copy renewed.
  EXPECT_EQ(reports::pdf::book_font_data(), read_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
  EXPECT_EQ(reports::pdf::bold_font_data(), read_file("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"));
}

TEST_F(PdfReports, OutputFolderIsMadeUnderDownloads) {
  fs::path downloads = *platform::home_dir() / "Downloads";
  auto first = reports::pdf::report_output_dir();
  EXPECT_EQ(first, downloads / "Vellano Raporlar");
  EXPECT_TRUE(fs::is_directory(first));
  // The second call finds the folder already there and must answer the same path rather than fail
  // or pick a new name.
  EXPECT_EQ(reports::pdf::report_output_dir(), first);
}

}  // namespace
}  // namespace vellano::testing
