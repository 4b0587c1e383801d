// ctest-labels: reports
// The studio summary files as the assistant asks for them: through the application state
// (the dashboard figures and the tunnel status read first), into the reports folder under
// Downloads, checked as a PDF reader and a spreadsheet would.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <sstream>

#include "app/bridge_fixture.h"
#include "dashboard/figures.h"
#include "platform/user_dirs.h"
#include "reports/output_file.h"
#include "reports/read_back.h"
#include "reports/studio_summary.h"
#include "reports/tr_locale.h"
#include "settings/store.h"
#include "support/clock.h"
#include "tunnel/manager.h"

namespace vellano::testing {
namespace {

using namespace std::chrono;
using nlohmann::json;
namespace fs = std::filesystem;

// Runs the summaries against the whole application state with the clock stopped, so file names and
// periods are known in advance. A test fills the database through seed() or sql(), sets the
// tunnel's status, generates a file and reads it back from the path in the answer. The helpers
// take the database lock for one call each and let it go again, because generating a summary needs
// the same mutex.
class SummaryFiles : public AppFixture {
 protected:
  static void SetUpTestSuite() {
    // The zone decides the local date and minute in the file names; tzset() makes the C library
    // pick up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    // Turkish writes a decimal comma, so an expected "1.50" also shows that the figures don't
    // follow the locale.
    ASSERT_TRUE(enter_turkish_locale());
  }
  static void TearDownTestSuite() { leave_turkish_locale(); }
  void SetUp() override {
    AppFixture::SetUp();
    // The ten seconds matter to the naming test: 40 more stay within 14:30, and another 20 reach
    // 14:31:10.
    support::clock::testing::set(sys_days{year{2025} / 6 / 7} + hours{14} + minutes{30} + seconds{10});
    folder = *platform::user_download_dir() / "Vellano Raporlar";
    std::error_code ec;
    // A report left from an earlier test would push new names on to "-2". With the error code
    // passed in, a missing folder is no failure.
    fs::remove_all(folder, ec);
  }
  void TearDown() override {
    // The clock is shared by the whole process, so a stopped one would reach into later suites.
    support::clock::testing::reset();
    AppFixture::TearDown();
  }
  void sql(const std::string& s) {
    auto g = db->lock();
    g.conn().exec(s);
  }
  void set(const std::string& k, const std::string& v) {
    auto g = db->lock();
    settings::store::set_setting(g.conn(), k, v);
  }
  // The tunnel counts as running in both cases; just the ready flag differs. That lets a test show
  // that a running tunnel which is not ready still gives a closed link.
  void tunnel_ready(bool ready) {
    tunnel::TunnelStatus s;
    s.running = true;
    s.ready = ready;
    s.message = ready ? "Hazır" : "Bağlanıyor";
    state().tunnel->set_status_for_tests(s);
  }
  // Relative to 7 June 2025, w-1 and w-2 lie within three months and w-3 just within 24. The two
  // photos add up to 1073741824 + 536870912 = 1610612736 bytes, exactly 1.5 GiB. d-2 leaves its
  // size and download count NULL.
  void seed() {
    sql(R"sql(
INSERT INTO weddings (id, date, venue, bride_name, groom_name, email_primary, phone_primary, status, created_at, updated_at) VALUES
 ('w-1', '2025-06-01', 'Çırağan Sarayı', 'Ayşe', 'Mehmet', 'a@example.com', '1', 'ready', 'c', 'c'),
 ('w-2', '2025-05-01', 'A & B <b>', NULL, 'Şükrü', 'b@example.com', '2', 'delivered', 'c', 'c'),
 ('w-3', '2024-01-01', 'Eski Bahçe', NULL, NULL, 'c@example.com', '3', 'ready', 'c', 'c');
INSERT INTO file_index (id, wedding_id, full_path, filename, extension, size_bytes, file_type, indexed_at) VALUES
 ('f-1', 'w-1', '/x/a.jpg', 'a.jpg', 'jpg', 1073741824, 'photo', 'c'),
 ('f-2', 'w-1', '/x/b.jpg', 'b.jpg', 'jpg', 536870912, 'photo', 'c');
INSERT INTO deliveries (id, wedding_id, channel, zip_size, status, created_at, download_count) VALUES
 ('d-1', 'w-1', 'email', 1536, 'sent', '2025-06-02T10:00:00+00:00', 3),
 ('d-2', 'w-2', 'whatsapp', NULL, 'failed', '2025-05-02T10:00:00+00:00', NULL);
INSERT INTO activity_log (id, wedding_id, event_type, message, created_at) VALUES
 ('a-1', 'w-1', 'link_refreshed', 'Link yenilendi: =1+1', '2025-06-03T10:00:00+00:00');
)sql");
  }
  // A directory is listed in no particular order, hence the sort. Throws when the folder does not
  // exist.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path folder;
};

TEST_F(SummaryFiles, PdfPassesTheReadersAndShowsTheFigures) {
  seed();
  set("photographer_name", "Ada Foto & <Stüdyo>");
  tunnel_ready(true);
  // The counter runs on across tests, so the check below compares against its value before the
  // call.
  const auto before = reports::testing::writes_committed();
  // Three months back is 7 March 2025: w-1 and w-2 count, w-3 of January 2024 does not.
  auto r = reports::pdf::generate_studio_summary_pdf(*state().db, tunnel::status_reader(state().tunnel), 3);
  EXPECT_EQ(r.path, (folder / "vellano-rapor-2025-06-07-1430.pdf").string());
  EXPECT_EQ(r.months, 3u);
  EXPECT_EQ(r.wedding_count, 2);
  EXPECT_EQ(r.delivery_count, 2);
  // Written while the database mutex was free.
  EXPECT_EQ(reports::testing::writes_committed(), before + 1);
  EXPECT_EQ(reports::testing::writes_under_db_mutex(), 0u);

  // The folder name contains a space, so the shell needs the path in quotes.
  const std::string q = "'" + r.path + "'";
  // tool() fails the test on a non-zero exit, so the output needs no look here.
  tool("qpdf --check " + q);
  const std::string info = tool("pdfinfo " + q);
  EXPECT_NE(info.find("Title:           Ada Foto & <Stüdyo> - Stüdyo Raporu"), std::string::npos) << info;
  // 210 x 297 mm at 72 points to the inch: 210 / 25.4 * 72 = 595.276.
  EXPECT_NE(info.find("595.276 x 841.89 pts (A4)"), std::string::npos) << info;
  std::istringstream fonts(tool("pdffonts " + q));
  std::string line;
  // pdffonts starts with a line of column names and a line of dashes; both are skipped.
  std::getline(fonts, line);
  std::getline(fonts, line);
  std::set<std::string> faces;  // cairo may keep a face in more than one subset
  while (std::getline(fonts, line)) {
    if (line.empty()) continue;
    std::string name = line.substr(0, line.find(' '));
    // An embedded subset is named like ABCDEF+DejaVuSans. Without a plus sign, npos + 1 wraps to 0
    // and the name stays whole.
    name = name.substr(name.find('+') + 1);
    faces.insert(name);
    EXPECT_NE(line.find(" yes yes "), std::string::npos) << line;  // embedded, subset
  }
  EXPECT_EQ(faces, (std::set<std::string>{"DejaVuSans", "DejaVuSans-Bold"}));
  // Folding turns the document's double blanks into single ones and joins a label to the value in
  // the next cell, which is why the texts below read "01 Genel Özet" and "Toplam depolama 1.50
  // GB".
  const std::string f = flat(tool("pdftotext " + q + " -"));
  for (const char* t : {"VELLANO", "Ada Foto & <Stüdyo>", "Stüdyo Performans Raporu", "Dönem: 07.03.2025 - 07.06.2025",
                        "Kapsam: Son 3 ay | Oluşturulma: 07.06.2025", "01 Genel Özet", "Teslime hazır düğün 2",
                        "Toplam depolama 1.50 GB", "Müşteri linki Aktif", "1 hazır / 1 teslim / 0 bekleyen",
                        "1 gönderildi / 2 kayıt", "Çırağan Sarayı", "A & B <b>", "Link yenilendi: =1+1",
                        "Ada Foto & <Stüdyo> | 07.06.2025 | s.1", "Bu rapor Vellano uygulamasındaki"})
    EXPECT_NE(f.find(t), std::string::npos) << t << "\n" << f;
  EXPECT_EQ(f.find("Eski Bahçe"), std::string::npos);
  // Set to a path, the variable keeps a copy of the PDF there for viewing, replacing an earlier
  // one.
  if (const char* keep = std::getenv("KEEP_SUMMARY_PDF")) fs::copy_file(r.path, keep, fs::copy_options::overwrite_existing);
}

TEST_F(SummaryFiles, WorkbookCarriesTheDashboardFiguresAndTheClosedLink) {
  seed();
  sql("INSERT INTO message_sessions (id, channel, sender_id, state, created_at, updated_at) VALUES "
      "('s-1', 'whatsapp', '905321112233', 'VERIFIED', 'c', 'c'), ('s-2', 'whatsapp', '905321112234', 'IDLE', 'c', 'c')");
  tunnel_ready(false);  // running, not ready
  // 30 months are cut to 24, which puts the cutoff at 7 June 2023 and brings w-3 in as the third
  // job.
  auto r = reports::generate_studio_summary_xlsx(*state().db, tunnel::status_reader(state().tunnel), 30);
  EXPECT_EQ(r.path, (folder / "vellano-rapor-2025-06-07-1430.xlsx").string());
  EXPECT_EQ(r.months, 24u);
  EXPECT_EQ(r.wedding_count, 3);
  json wb = read_workbook(r.path);
  // Each cell is a pair of value and type, so s[row][column][0] is the value; rows and columns
  // count from 0.
  const json& s = wb[0]["rows"];
  EXPECT_EQ(s[1][0][0], "Dönem: son 24 ay");
  EXPECT_EQ(s[4][1][0], "1");     // one conversation waits
  EXPECT_EQ(s[5][1][0], "2");     // every job now ready, not only the period's
  EXPECT_EQ(s[7][1][0], "1.50");  // 1.5 GiB indexed
  EXPECT_EQ(s[8][1][0], "Kapalı");
  EXPECT_EQ(s[9][1][0], "2 hazır / 1 teslim / 0 bekleyen");
  EXPECT_EQ(s[11][1][0], "2");
  // A header and three jobs.
  EXPECT_EQ(wb[1]["rows"].size(), 4u);
  EXPECT_EQ(reports::testing::writes_under_db_mutex(), 0u);
  // Zero months are raised to one. The cutoff becomes 7 May 2025, so w-1 of 1 June stays and w-2
  // of 1 May drops out.
  auto one = reports::pdf::generate_studio_summary_pdf(*state().db, tunnel::status_reader(state().tunnel), 0);
  EXPECT_EQ(one.months, 1u);
  EXPECT_EQ(one.wedding_count, 1);
}

TEST_F(SummaryFiles, EveryDeliveryOfThePeriodIsCounted) {
  sql("INSERT INTO weddings (id, date, venue, email_primary, phone_primary, status, created_at, updated_at) VALUES "
      "('w-1', '2025-06-01', 'Salon', 'a@example.com', '1', 'ready', 'c', 'c')");
  {
    // The block ends the lock before the summary is generated, since that takes the same mutex.
    auto g = db->lock();
    g.conn().exec("BEGIN");
    // 300 rows exceed the 200 that the ordinary delivery list returns. Multiples of 3 failed,
    // leaving 200 sent and 100 failed. A hundred rows fall on each of 1, 2 and 3 June; row 250 is
    // stamped 2025-06-03T04:10.
    for (int i = 0; i < 300; ++i)
      g.conn().execute(
          "INSERT INTO deliveries (id, wedding_id, channel, status, created_at) VALUES (?1, 'w-1', 'email', ?2, ?3)",
          fmt::format("d-{:03}", i), std::string(i % 3 ? "sent" : "failed"),
          fmt::format("2025-06-0{}T{:02}:{:02}:00+00:00", 1 + i / 100, (i / 60) % 24, i % 60));
    g.conn().exec("COMMIT");
  }
  auto x = reports::generate_studio_summary_xlsx(*state().db, tunnel::status_reader(state().tunnel), 1);
  EXPECT_EQ(x.delivery_count, 300);
  json wb = read_workbook(x.path);
  EXPECT_EQ(wb[0]["rows"][10][1][0], "200 gönderildi / 300 kayıt");
  // The header and one row for each delivery.
  EXPECT_EQ(wb[2]["rows"].size(), 301u);
  EXPECT_EQ(reports::pdf::generate_studio_summary_pdf(*state().db, tunnel::status_reader(state().tunnel), 1).delivery_count, 300);
}

TEST_F(SummaryFiles, NamesByTheMinuteAndEverySummaryKeepsItsOwnFile) {
  auto first = reports::generate_studio_summary_xlsx(*state().db, tunnel::status_reader(state().tunnel), 3);
  support::clock::testing::advance(seconds{40});
  // The clock stands at 14:30:50, still the same minute, so the name is taken and the file gets
  // "-2" although the period differs.
  auto second = reports::generate_studio_summary_xlsx(*state().db, tunnel::status_reader(state().tunnel), 6);
  EXPECT_EQ(first.path, (folder / "vellano-rapor-2025-06-07-1430.xlsx").string());
  EXPECT_EQ(second.path, (folder / "vellano-rapor-2025-06-07-1430-2.xlsx").string());
  // In byte order "-" comes before ".", so the "-2" file sorts first.
  EXPECT_EQ(files(), (std::vector<std::string>{"vellano-rapor-2025-06-07-1430-2.xlsx", "vellano-rapor-2025-06-07-1430.xlsx"}));
  // Neither replaced the other: each answer's path opens its own report.
  EXPECT_EQ(read_workbook(first.path)[0]["rows"][1][0][0], "Dönem: son 3 ay");
  EXPECT_EQ(read_workbook(second.path)[0]["rows"][1][0][0], "Dönem: son 6 ay");

  // Two PDF summaries of one minute, and a third after a file of the studio's own took the
  // next name: three new files, the studio's file untouched.
  support::clock::testing::advance(seconds{20});
  // It is now 14:31:10. The new minute starts again without a suffix.
  auto p1 = reports::pdf::generate_studio_summary_pdf(*state().db, tunnel::status_reader(state().tunnel), 3);
  auto p2 = reports::pdf::generate_studio_summary_pdf(*state().db, tunnel::status_reader(state().tunnel), 12);
  // Takes the name the third PDF would get, so that one has to move on to "-4".
  write_file(folder / "vellano-rapor-2025-06-07-1431-3.pdf", "kendi dosyam");
  auto p3 = reports::pdf::generate_studio_summary_pdf(*state().db, tunnel::status_reader(state().tunnel), 1);
  EXPECT_EQ(p1.path, (folder / "vellano-rapor-2025-06-07-1431.pdf").string());
  EXPECT_EQ(p2.path, (folder / "vellano-rapor-2025-06-07-1431-2.pdf").string());
  EXPECT_EQ(p3.path, (folder / "vellano-rapor-2025-06-07-1431-4.pdf").string());
  EXPECT_EQ(read_file(folder / "vellano-rapor-2025-06-07-1431-3.pdf"), "kendi dosyam");
  // The period printed inside tells the three PDFs apart, so a path leading to another summary's
  // file would show.
  for (const auto& [r, months] : {std::pair{p1, "Son 3 ay"}, std::pair{p2, "Son 12 ay"}, std::pair{p3, "Son 1 ay"}}) {
    const std::string text = flat(tool("pdftotext '" + r.path + "' -"));
    EXPECT_NE(text.find(std::string("Kapsam: ") + months), std::string::npos) << r.path << "\n" << text;
  }
  // Two workbooks, three PDFs and the studio's own file.
  EXPECT_EQ(files().size(), 6u);
}

TEST_F(SummaryFiles, AFolderInTheWayFailsWithoutAFile) {
  fs::create_directories(folder.parent_path());
  // A regular file now sits where the reports folder should be, so the folder can't be created.
  write_file(folder, "dosya");
  // Pass 0 asks for the workbook, pass 1 for the PDF.
  for (int pdf = 0; pdf < 2; ++pdf) {
    try {
      if (pdf)
        reports::pdf::generate_studio_summary_pdf(*state().db, tunnel::status_reader(state().tunnel), 3);
      else
        reports::generate_studio_summary_xlsx(*state().db, tunnel::status_reader(state().tunnel), 3);
      // Reached when nothing was thrown; the number says which format it was.
      ADD_FAILURE() << pdf;
    } catch (const support::Error& e) {
      EXPECT_FALSE(std::string(e.what()).empty());
    }
  }
  EXPECT_EQ(read_file(folder), "dosya");
  fs::remove(folder);
}

TEST_F(SummaryFiles, FailingDashboardFiguresEndTheSummaryWithTheirText) {
  // The figures read a table that is gone: the summary answers the dashboard's own text.
  sql("DROP TABLE deliveries");
  // The text is taken from the dashboard at run time, so the test does not depend on the
  // database's wording.
  std::string expected;
  try {
    dashboard::fetch_dashboard_stats(*db);
  } catch (const std::exception& e) {
    expected = e.what();
  }
  // If the dashboard call had not failed, the comparisons below would have nothing to compare
  // with.
  ASSERT_FALSE(expected.empty());
  for (int pdf = 0; pdf < 2; ++pdf) {
    try {
      if (pdf)
        reports::pdf::generate_studio_summary_pdf(*state().db, tunnel::status_reader(state().tunnel), 3);
      else
        reports::generate_studio_summary_xlsx(*state().db, tunnel::status_reader(state().tunnel), 3);
      ADD_FAILURE() << pdf;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
  // The figures are read before the output folder is made, so a failure there leaves no empty
  // folder behind.
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(SummaryFiles, ALockedKeyringFailsNothing) {
  secrets->fail_reads(true);
  EXPECT_NO_THROW(reports::generate_studio_summary_xlsx(*state().db, tunnel::status_reader(state().tunnel), 3));
  EXPECT_NO_THROW(reports::pdf::generate_studio_summary_pdf(*state().db, tunnel::status_reader(state().tunnel), 3));
  // EXPECT_NO_THROW notes a failure without leaving the test, so the switch is set back either
  // way.
  secrets->fail_reads(false);
}

}  // namespace
}  // namespace vellano::testing
