// ctest-labels: reports
#include "reports/studio_summary.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "db/time.h"
#include "delivery/records.h"
#include "reports/pdf/frame.h"
#include "reports/read_back.h"
#include "reports/seed.h"
#include "reports/tr_locale.h"
#include "settings/store.h"
#include "support/clock.h"
#include "support/error.h"
#include "wedding/repository.h"

namespace vellano::testing {
namespace {

using namespace std::chrono;
using nlohmann::json;
namespace fs = std::filesystem;
namespace rp = reports::pdf;

// Builds the date without checking it; an impossible day such as 30 February would go through and
// give a date whose ok() is false.
constexpr year_month_day ymd(int y, unsigned m, unsigned d) { return year{y} / month{m} / day{d}; }

// 7 June 2025, 14:30:10 in the test's time zone (UTC).
void freeze_today() { support::clock::testing::set(sys_days{ymd(2025, 6, 7)} + hours{14} + minutes{30} + seconds{10}); }

// Plain-SQL seed around the cutoff of 3 months before 7 June 2025 (7 March 2025).
void seed_period(db::Connection& c) {
  // The rows sit on both sides of each limit. j-on falls on the cutoff and j-before a day earlier;
  // dv-on is the cutoff's first second and dv-before the second before it. Dates that can't be
  // read (j-empty, j-dotted, dv-unreal, dv-short, ac-short) stay in the period. dv-blank-old
  // becomes readable once its leading blanks are trimmed, and so falls out. dv-late-day has a
  // higher day number than the cutoff but an earlier month.
  c.exec(R"sql(
INSERT INTO weddings (id, date, venue, bride_name, groom_name, email_primary, phone_primary, status, created_at, updated_at) VALUES
 ('j-on', '2025-03-07', 'Kesim Günü Salonu', 'Ayşe', 'Mehmet', 'a@example.com', '1', 'ready', 'c', 'c'),
 ('j-before', '2025-03-06', 'Bir Gün Önce', 'Elif', 'Can', 'b@example.com', '2', 'ready', 'c', 'c'),
 ('j-future', '2026-01-10', 'Gelecek Yıl Köşkü', 'Şule', 'İlker', 'c@example.com', '3', 'delivered', 'c', 'c'),
 ('j-empty', '', 'Tarihsiz', NULL, 'Ömer', 'd@example.com', '4', 'pending', 'c', 'c'),
 ('j-dotted', '07.06.2025', '=HYPERLINK("http://x","y")', '   ', 'Ünal', 'e@example.com', '5', 'indexed', 'c', 'c'),
 ('j-equal-a', '2025-05-01', 'Eşit A', NULL, NULL, 'f@example.com', '6', 'archived', 'c', 'c'),
 ('j-equal-b', '2025-05-01', 'Eşit B', NULL, NULL, 'g@example.com', '7', 'pending', 'c', 'c');
INSERT INTO file_index (id, wedding_id, full_path, filename, extension, size_bytes, file_type, indexed_at) VALUES
 ('f1', 'j-on', '/x/1.jpg', '1.jpg', 'jpg', 10, 'photo', 'c'),
 ('f2', 'j-on', '/x/2.jpg', '2.jpg', 'jpg', 10, 'photo', 'c'),
 ('f3', 'j-future', '/x/3.jpg', '3.jpg', 'jpg', 10, 'photo', 'c'),
 ('f4', 'j-before', '/x/4.jpg', '4.jpg', 'jpg', 10, 'photo', 'c'),
 ('f5', 'j-future', '/x/5.mp4', '5.mp4', 'mp4', 10, 'video', 'c');
INSERT INTO deliveries (id, wedding_id, channel, zip_size, status, created_at, download_count) VALUES
 ('dv-on', 'j-on', 'email', 1536, 'sent', '2025-03-07T00:00:00+00:00', 2),
 ('dv-before', 'j-on', 'email', 1536, 'sent', '2025-03-06T23:59:59+00:00', 1),
 ('dv-unreal', 'j-future', 'whatsapp', NULL, 'failed', '2025-02-30T10:00:00+00:00', NULL),
 ('dv-short', 'j-future', 'email', NULL, 'queued', 'dün', NULL),
 ('dv-blank-old', 'j-on', 'email', NULL, 'sent', '  2025-01-01T00:00:00+00:00', NULL),
 ('dv-late-day', 'j-on', 'email', NULL, 'sent', '2025-01-31T00:00:00+00:00', NULL),
 ('dv-new', 'j-future', 'email', 2048, 'sent', '2025-06-07T09:00:00+00:00', 5);
INSERT INTO activity_log (id, wedding_id, delivery_id, event_type, message, created_at) VALUES
 ('ac-new', 'j-on', NULL, 'link_refreshed', '@komut', '2025-06-07T10:00:00+00:00'),
 ('ac-old', NULL, NULL, 'delivery_sent', 'eski', '2025-03-06T10:00:00+00:00'),
 ('ac-short', NULL, NULL, 'custom_event', 'kısa tarih', ' x ');
)sql");
  // The delivery below names a job that is not in weddings, so foreign keys are off for this one
  // insert.
  c.exec("PRAGMA foreign_keys = OFF");
  c.execute(
      "INSERT INTO deliveries (id, wedding_id, channel, status, created_at) VALUES ('dv-orphan', ?1, 'email', 'sent', "
      "'2025-04-01T08:00:00+00:00')",
      kDeletedJobId);
  c.exec("PRAGMA foreign_keys = ON");
}

// Adds n deliveries whose jobs (job000, job001 and so on) have no row in weddings, so they appear
// under the bare id. A higher number means a later stamp: 600 rows fill a day, one a minute from
// 00:00 to 09:59, so row 75 is 2025-05-01T01:15. The month lasts for 18600 rows.
void add_deliveries(db::Connection& c, int n, const std::string& job_prefix) {
  c.exec("PRAGMA foreign_keys = OFF");
  c.exec("BEGIN");
  auto st = c.prepare("INSERT INTO deliveries (id, wedding_id, channel, status, created_at) VALUES (?1, ?2, 'email', 'sent', ?3)");
  for (int i = 0; i < n; ++i) {
    st.reset();
    st.bind_all(fmt::format("{}-d{:03}", job_prefix, i), fmt::format("{}{:03}", job_prefix, i),
                fmt::format("2025-05-{:02}T{:02}:{:02}:00+00:00", 1 + i / 600, (i / 60) % 10, i % 60));
    st.run();
  }
  c.exec("COMMIT");
  c.exec("PRAGMA foreign_keys = ON");
}

// Works on weddings, deliveries and activity alike. The order is kept, so comparing the result
// with a list of ids checks the sorting as well.
std::vector<std::string> ids(const auto& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

// Tests the summary on a database of its own, without the application state. The dashboard figures
// are handed in as plain values, which makes each of them freely choosable. The usual path is
// seed, read() into a SummaryData, then either write_summary_xlsx and a look at the file, or
// record() and a look at the drawn texts.
class SummaryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The cutoff and the printed dates follow local time, so the zone is fixed before the first
    // test.
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_TRUE(enter_turkish_locale());
  }
  static void TearDownTestSuite() { leave_turkish_locale(); }
  void SetUp() override {
    freeze_today();
    db = open_report_db("summary");
    dir = make_temp_dir("summary-out");
  }
  // The clock is global to the process; later suites expect it to run again.
  void TearDown() override { support::clock::testing::reset(); }
  void sql(const std::string& s) {
    auto g = db->lock();
    g.conn().exec(s);
  }
  void set(const std::string& k, const std::string& v) {
    auto g = db->lock();
    settings::store::set_setting(g.conn(), k, v);
  }
  // Hands over the mutex, not a connection, so a test must have ended its own lock before calling
  // this. Figures left out are value-initialised: zeros and a closed link.
  reports::SummaryData read(std::uint32_t months = 3, reports::SummaryFigures f = {}) {
    return reports::read_summary_data(*db, f, months);
  }
  db::SharedDb db;
  fs::path dir;
};

// The day is kept where the target month has it and otherwise falls back to that month's last day:
// 31 May less 3 months is 28 February 2025, or 29 February in leap year 2024. The month count is
// brought into 1 to 24 first, so 0 acts as 1 and 30 as 24. The largest 32-bit value must give 24
// months too; read as a signed number it would be -1.
TEST(SummaryPeriod, CutoffTable) {
  struct Case {
    year_month_day today;
    std::uint32_t months;
    year_month_day cutoff;
  } cases[] = {
      {ymd(2025, 5, 31), 3, ymd(2025, 2, 28)},  {ymd(2024, 5, 31), 3, ymd(2024, 2, 29)},
      {ymd(2025, 3, 15), 3, ymd(2024, 12, 15)}, {ymd(2025, 3, 15), 15, ymd(2023, 12, 15)},
      {ymd(2025, 3, 15), 24, ymd(2023, 3, 15)}, {ymd(2025, 3, 31), 1, ymd(2025, 2, 28)},
      {ymd(2025, 7, 31), 1, ymd(2025, 6, 30)},  {ymd(2025, 1, 10), 1, ymd(2024, 12, 10)},
      {ymd(2025, 3, 15), 0, ymd(2025, 2, 15)},  {ymd(2025, 3, 15), 30, ymd(2023, 3, 15)},
      {ymd(2025, 3, 15), 4294967295u, ymd(2023, 3, 15)},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(rp::cutoff_date(c.today, c.months) == c.cutoff)
        << static_cast<int>(c.today.year()) << "-" << static_cast<unsigned>(c.today.month()) << "-"
        << static_cast<unsigned>(c.today.day()) << " " << c.months;
  // Values from 1 to 24 pass unchanged; those outside take the nearer limit.
  const std::pair<std::uint32_t, std::uint32_t> norm[] = {{0, 1}, {1, 1}, {12, 12}, {24, 24}, {25, 24}, {30, 24}};
  for (const auto& [in, out] : norm) EXPECT_EQ(reports::normalize_months(in), out) << in;
  // Without a given today: the program clock's local date.
  support::clock::testing::set(sys_days{ymd(2024, 5, 31)} + hours{12});
  // This test has no fixture to fix the zone, so it does so itself.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(rp::cutoff_date(3), ymd(2024, 2, 29));
  // There is no TearDown here either, so the clock is released by hand.
  support::clock::testing::reset();
}

TEST(SummaryPeriod, JobDatesAndStamps) {
  const auto cutoff = ymd(2025, 6, 7);
  // A job drops out just when its date can be read and lies before the cutoff; an empty, dotted or
  // impossible date keeps it in. Job dates are not trimmed, so " 2025-01-01" counts as unreadable
  // and stays.
  const std::pair<const char*, bool> jobs[] = {
      {"2025-06-07", true}, {"2025-06-06", false}, {"2026-01-01", true}, {"", true},
      {"07.06.2025", true}, {"2025-02-30", true},  {" 2025-01-01", true}, {"2025-01-01 ", true},
  };
  for (const auto& [date, in] : jobs) EXPECT_EQ(reports::wedding_in_period(date, cutoff), in) << date;
  // Stamps do get trimmed, the no-break space included, and then the date at the start decides.
  // "2025-06-0" is one character short and "2025-6-1" lacks its zeros; neither can be read, so
  // neither counts as before the cutoff.
  const std::pair<const char*, bool> stamps[] = {
      {"2025-06-07T23:30:00+00:00", false}, {"2025-06-06T23:59:59+00:00", true},
      {"  2025-06-06T00:00:00+00:00\n", true}, {"\u00a02025-06-06", true},
      {"2025-06-0", false},                   {"kısa", false},
      {"2025-02-30T00:00:00+00:00", false},   {"2025-6-1T00:00:00+00:00", false},
      {"2025-06-06", true},                   {"", false},
  };
  for (const auto& [stamp, before] : stamps) EXPECT_EQ(delivery::created_before(stamp, cutoff), before) << stamp;
  // The parser wants exactly a real yyyy-mm-dd. Even one character behind the date is refused,
  // while created_before accepts a full stamp.
  EXPECT_EQ(db::parse_date("2024-02-29"), ymd(2024, 2, 29));
  EXPECT_EQ(db::parse_date("2025-02-29"), std::nullopt);
  EXPECT_EQ(db::parse_date("2025-06-07T"), std::nullopt);
}

TEST_F(SummaryTest, DeliveriesSinceTheCutoffHaveNoRowLimit) {
  {
    auto g = db->lock();
    seed_period(g.conn());
    add_deliveries(g.conn(), 300, "many");
  }
  // Held to the end of the test: the calls below take the connection and do not lock for
  // themselves.
  auto g = db->lock();
  auto since = delivery::list_deliveries_since(g.conn(), ymd(2025, 3, 7));
  // seed_period stores eight deliveries with the orphan. Three are older than the cutoff, which
  // leaves five besides the 300.
  ASSERT_EQ(since.size(), 300u + 5u);
  EXPECT_EQ(since[0].id, "dv-short");  // "dün" sorts above every digit
  EXPECT_EQ(since[1].id, "dv-new");
  // Newest first by the stored text, which is how unreadable stamps find a place too.
  for (std::size_t i = 1; i < since.size(); ++i) EXPECT_GE(since[i - 1].created_at, since[i].created_at);
  for (const auto& d : since) EXPECT_TRUE(d.id != "dv-before" && d.id != "dv-blank-old" && d.id != "dv-late-day") << d.id;
  const auto since_ids = ids(since);
  // As text "2025-02-30" sorts below the cutoff. The row is listed nevertheless, so the limit
  // works on parsed dates and not on a text comparison.
  EXPECT_NE(std::find(since_ids.begin(), since_ids.end(), "dv-unreal"), since_ids.end());
  // The ordinary list stops at 200 rows of the same table.
  EXPECT_EQ(delivery::list_deliveries(g.conn(), std::nullopt).size(), 200u);
  // Equal stamps: the later inserted first.
  g.conn().exec(
      "INSERT INTO deliveries (id, wedding_id, channel, status, created_at) VALUES ('tie-1', 'j-on', 'email', 'sent', "
      "'2030-01-01T00:00:00+00:00'), ('tie-2', 'j-on', 'email', 'sent', '2030-01-01T00:00:00+00:00')");
  const auto tied = ids(delivery::list_deliveries_since(g.conn(), ymd(2025, 3, 7)));
  const auto two = std::find(tied.begin(), tied.end(), "tie-2");
  ASSERT_NE(two, tied.end());
  // Without a following element the next line would read past the end.
  ASSERT_NE(two + 1, tied.end());
  EXPECT_EQ(*(two + 1), "tie-1");
  // A row that cannot be read fails the listing, as in the list.
  g.conn().exec("INSERT INTO deliveries (id, wedding_id, channel, status, created_at) VALUES ('no-stamp', 'j-on', 'email', 'sent', NULL)");
  EXPECT_THROW(delivery::list_deliveries_since(g.conn(), ymd(2025, 3, 7)), std::exception);
}

TEST_F(SummaryTest, PeriodRecordsOrdersAndFigures) {
  {
    auto g = db->lock();
    seed_period(g.conn());
  }
  // In order: waiting messages, ready jobs, deliveries finished today, storage in GB and whether
  // the link is open. The 7 ready jobs differ on purpose from the 1 counted in the period, so a
  // mix-up of the two would show.
  reports::SummaryFigures f{2, 7, 1, 1.5, true};
  auto d = read(3, f);
  EXPECT_EQ(d.months, 3u);
  EXPECT_EQ(d.cutoff, ymd(2025, 3, 7));
  EXPECT_EQ(d.today, ymd(2025, 6, 7));
  // Descending by the date as text: "07.06.2025" falls below the years starting with 2, and the
  // empty date comes last.
  EXPECT_EQ(ids(d.weddings),
            (std::vector<std::string>{"j-future", "j-equal-a", "j-equal-b", "j-on", "j-dotted", "j-empty"}));
  // Equal dates keep the repository's order.
  {
    auto g = db->lock();
    auto all = ids(wedding::repository::list_weddings(g.conn(), std::nullopt));
    auto a = std::find(all.begin(), all.end(), "j-equal-a"), b = std::find(all.begin(), all.end(), "j-equal-b");
    EXPECT_LT(a, b);
  }
  // "dün" leads because a letter sorts above digits, and the impossible 30 February comes last.
  // dv-before, dv-blank-old and dv-late-day are older than the cutoff and missing.
  EXPECT_EQ(ids(d.deliveries), (std::vector<std::string>{"dv-short", "dv-new", "dv-orphan", "dv-on", "dv-unreal"}));
  // The stamp " x " holds no date, so ac-short stays in; ac-old is one day too early.
  EXPECT_EQ(ids(d.activity), (std::vector<std::string>{"ac-new", "ac-short"}));
  EXPECT_EQ(d.ready, 1);      // j-before is out of the period
  EXPECT_EQ(d.delivered, 1);
  EXPECT_EQ(d.pending, 2);    // "indexed" and "archived" count in none
  EXPECT_EQ(d.photos, 3);     // 2 + 1; the video and the earlier job's photo do not count
  // dv-new, dv-orphan and dv-on. A delivery of a deleted job still counts as sent.
  EXPECT_EQ(d.sent, 3);
  // With no job to name, the label is the id itself.
  EXPECT_EQ(d.job_label(kDeletedJobId), kDeletedJobId);
  EXPECT_EQ(d.job_label("j-before"), "Elif & Can");  // the map holds every job
  EXPECT_EQ(d.job_label("j-dotted"), "Ünal");        // a blank bride is no bride
  EXPECT_EQ(d.studio_name, "Vellano Stüdyosu");
  // The figure handed in comes through unchanged, apart from the period's own count of 1.
  EXPECT_EQ(d.figures.ready_weddings, 7);

  EXPECT_EQ(read(0).months, 1u);
  // One month before 7 June, as 0 is raised to 1.
  EXPECT_EQ(read(0).cutoff, ymd(2025, 5, 7));
  EXPECT_EQ(read(30).months, 24u);
  // 24 months before 7 June 2025, as 30 is cut to 24.
  EXPECT_EQ(read(30).cutoff, ymd(2023, 6, 7));
}

TEST_F(SummaryTest, StudioName) {
  // A name of nothing but blanks gives way to the preset's default. A real name is shown exactly
  // as stored, so " Ada Foto" keeps its leading blank.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"wedding", "   ", "Vellano Stüdyosu"}, {"generic", " \t", "Vellano İşletmesi"},
      {"photo", "", "Vellano Stüdyosu"},      {"wedding", " Ada Foto", " Ada Foto"},
  };
  for (const auto& [preset, name, shown] : cases) {
    set("workspace_preset", preset);
    set("photographer_name", name);
    EXPECT_EQ(read().studio_name, shown) << preset << "|" << name;
  }
  // With no settings stored, the preset falls back to the wedding one as well.
  sql("DELETE FROM settings");
  EXPECT_EQ(read().studio_name, "Vellano Stüdyosu");
}

TEST_F(SummaryTest, WorkbookSheetsCellsAndWidths) {
  {
    auto g = db->lock();
    seed_period(g.conn());
  }
  fs::path p = dir / "ozet.xlsx";
  reports::write_summary_xlsx(read(3, {2, 7, 1, 1.5, false}), p.string());
  json wb = read_workbook(p);
  ASSERT_EQ(wb.size(), 4u);
  EXPECT_EQ(wb[0]["name"], "Özet");
  EXPECT_EQ(wb[1]["name"], "Düğünler");
  EXPECT_EQ(wb[2]["name"], "Teslimatlar");
  EXPECT_EQ(wb[3]["name"], "Aktivite");

  const json& s = wb[0];
  // Returns the value of a cell; its type stands beside it at index 1. Rows and columns count from
  // 0.
  auto cell = [&](const json& sheet, int r, int c) { return sheet["rows"][r][c][0]; };
  EXPECT_EQ(cell(s, 0, 0), "Vellano Stüdyo Raporu");
  EXPECT_TRUE(s["bold"][0][0].get<bool>());
  EXPECT_EQ(cell(s, 1, 0), "Dönem: son 3 ay");
  EXPECT_FALSE(s["bold"][1][0].get<bool>());
  EXPECT_EQ(cell(s, 2, 0), "Oluşturulma: 07.06.2025");
  const std::pair<const char*, const char*> figures[] = {
      {"Bekleyen müşteri mesajı", "2"},    {"Teslime hazır düğün", "7"},
      {"Bugün tamamlanan teslimat", "1"},  {"Toplam depolama (GB)", "1.50"},
      {"Müşteri linki", "Kapalı"},         {"Dönemdeki düğün", "1 hazır / 1 teslim / 2 bekleyen"},
      {"Dönemdeki teslimat", "3 gönderildi / 5 kayıt"}, {"Toplam fotoğraf (dönem)", "3"},
  };
  // The title lines take rows 0 to 2 and the eight figures rows 4 to 11.
  ASSERT_EQ(s["rows"].size(), 12u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(cell(s, 4 + i, 0), figures[i].first);
    EXPECT_TRUE(s["bold"][4 + i][0].get<bool>());
    EXPECT_EQ(cell(s, 4 + i, 1), figures[i].second);
    EXPECT_EQ(s["rows"][4 + i][1][1], "s");  // numbers too are text here
    EXPECT_FALSE(s["bold"][4 + i][1].get<bool>());
  }
  EXPECT_EQ(static_cast<int>(s["widths"]["A"].get<double>()), 28);  // the writer pads a set width
  EXPECT_EQ(static_cast<int>(s["widths"]["B"].get<double>()), 36);

  const json& j = wb[1];
  EXPECT_EQ(j["rows"][0], json::parse(R"([["Tarih","s"],["Mekan","s"],["Çift","s"],["E-posta","s"],["Durum","s"],["Fotoğraf","s"]])"));
  for (bool b : j["bold"][0]) EXPECT_TRUE(b);
  // The header and the six jobs of the period, in the order of the record test above: row 1 is
  // j-future, row 4 j-on, row 5 j-dotted and row 6 j-empty.
  ASSERT_EQ(j["rows"].size(), 7u);
  EXPECT_EQ(cell(j, 1, 0), "2026-01-10");
  EXPECT_EQ(cell(j, 1, 2), "Şule & İlker");
  EXPECT_EQ(cell(j, 1, 4), "Teslim Edildi");
  // j-future has a photo and a video; the video is not counted.
  EXPECT_EQ(cell(j, 1, 5), 1);
  EXPECT_EQ(j["rows"][1][5][1], "n");
  EXPECT_EQ(cell(j, 4, 5), 2);
  EXPECT_EQ(cell(j, 5, 0), "07.06.2025");
  EXPECT_EQ(cell(j, 5, 1), "=HYPERLINK(\"http://x\",\"y\")");
  // Type "s" shows that the text was stored as a string and not as a formula.
  EXPECT_EQ(j["rows"][5][1][1], "s");
  EXPECT_EQ(cell(j, 5, 4), "İndekslendi");
  EXPECT_EQ(cell(j, 6, 0), nullptr);  // the empty date
  EXPECT_EQ(cell(j, 6, 5), 0);
  EXPECT_GE(j["widths"]["B"].get<double>(), 26.0);  // autofit: "=HYPERLINK(...)" is 26 long
  EXPECT_GE(j["widths"]["F"].get<double>(), 8.0);

  const json& t = wb[2];
  EXPECT_EQ(cell(t, 0, 0), "Düğün");
  EXPECT_EQ(cell(t, 0, 5), "Gönderim tarihi");
  ASSERT_EQ(t["rows"].size(), 6u);
  EXPECT_EQ(cell(t, 1, 0), "Şule & İlker");
  EXPECT_EQ(cell(t, 1, 1), "E-posta");
  // A missing archive size shows as a dash, while a missing download count becomes the number 0.
  EXPECT_EQ(cell(t, 1, 3), "—");
  EXPECT_EQ(cell(t, 1, 4), 0);
  // A time that can't be read is printed as stored; the same goes for 30 February in row 5.
  EXPECT_EQ(cell(t, 1, 5), "dün");
  // 2048 / 1024 = 2.0, and the 1536 bytes of row 4 give 1.5.
  EXPECT_EQ(cell(t, 2, 3), "2.0 KB");
  EXPECT_EQ(cell(t, 2, 4), 5);
  EXPECT_EQ(t["rows"][2][4][1], "n");
  EXPECT_EQ(cell(t, 2, 5), "07.06.2025 09:00");
  EXPECT_EQ(cell(t, 3, 0), kDeletedJobId);
  EXPECT_EQ(cell(t, 4, 0), "Ayşe & Mehmet");
  EXPECT_EQ(cell(t, 4, 3), "1.5 KB");
  EXPECT_EQ(cell(t, 5, 1), "WhatsApp");
  EXPECT_EQ(cell(t, 5, 5), "2025-02-30T10:00:00+00:00");
  // Row 3 holds the deleted job's 36-character id, and the column must be wide enough for it.
  EXPECT_GE(t["widths"]["A"].get<double>(), 36.0);

  const json& a = wb[3];
  EXPECT_EQ(a["rows"][0], json::parse(R"([["Tarih","s"],["Olay","s"],["Düğün","s"],["Mesaj","s"]])"));
  ASSERT_EQ(a["rows"].size(), 3u);
  EXPECT_EQ(cell(a, 1, 1), "Link yenilendi");
  EXPECT_EQ(cell(a, 1, 2), "Ayşe & Mehmet");
  EXPECT_EQ(cell(a, 1, 3), "@komut");
  EXPECT_EQ(a["rows"][1][3][1], "s");
  EXPECT_TRUE(a["wrap"][1][3].get<bool>());
  // The message column wraps; the job column beside it does not.
  EXPECT_FALSE(a["wrap"][1][2].get<bool>());
  EXPECT_EQ(cell(a, 2, 0), "x");  // an unreadable time comes back trimmed
  // ac-short belongs to no job, so its cell is empty and not an id.
  EXPECT_EQ(cell(a, 2, 2), nullptr);
  EXPECT_EQ(static_cast<int>(a["widths"]["D"].get<double>()), 48);

  std::string xml;
  // The pattern is quoted so that unzip matches it inside the archive and the shell leaves it
  // alone.
  run_command("unzip -p '" + p.string() + "' 'xl/worksheets/*.xml'", &xml);
  // The command's result is not checked, so this line proves that there is XML to search. On empty
  // output the two searches for absent text below would pass without meaning anything.
  EXPECT_NE(xml.find("<sheetData>"), std::string::npos);
  // A formula would be stored in an <f> element.
  EXPECT_EQ(xml.find("<f>"), std::string::npos);
  EXPECT_EQ(xml.find(",5"), std::string::npos);  // no decimal comma from the Turkish locale
}

TEST_F(SummaryTest, EmptyWorkbookAndThePhotoPreset) {
  set("workspace_preset", "photo");
  fs::path p = dir / "bos.xlsx";
  // Nothing is seeded, so the file shows zeros and headers, with the words of the photo preset in
  // place of the wedding ones.
  reports::write_summary_xlsx(read(), p.string());
  json wb = read_workbook(p);
  EXPECT_EQ(wb[1]["name"], "Çekimler");
  const json& s = wb[0]["rows"];
  EXPECT_EQ(s[5][0][0], "Teslime hazır çekim");
  EXPECT_EQ(s[9][0][0], "Dönemdeki çekim");
  EXPECT_EQ(s[9][1][0], "0 hazır / 0 teslim / 0 bekleyen");
  EXPECT_EQ(s[10][1][0], "0 gönderildi / 0 kayıt");
  EXPECT_EQ(s[11][1][0], "0");
  EXPECT_EQ(s[7][1][0], "0.00");
  // Each list sheet keeps its header row even without records.
  for (int i = 1; i < 4; ++i) EXPECT_EQ(wb[i]["rows"].size(), 1u) << i;
  EXPECT_EQ(wb[2]["rows"][0][0][0], "Çekim");
  EXPECT_EQ(wb[3]["rows"][0][2][0], "Çekim");
}

TEST_F(SummaryTest, WorkbookFailureKeepsTheEarlierFile) {
  fs::path p = dir / "ozet.xlsx";
  write_file(p, "önceki");
  auto d = read();
  // The plural names the second sheet, and a sheet name may not contain a colon. The failure
  // therefore comes while the workbook is being built.
  d.labels.plural = "Kötü:Ad";  // a sheet name the writer refuses
  EXPECT_THROW(reports::write_summary_xlsx(d, p.string()), support::Error);
  EXPECT_EQ(read_file(p), "önceki");
  // A name with ".tmp-" would be what the failed attempt left behind next to the target.
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos);
}

// Every text run of a recorded document, page by page.
struct Recorded {
  std::vector<rp::RecordedPage> pages;
  // Runs come in drawing order, page after page.
  std::vector<std::string> all() const {
    std::vector<std::string> out;
    for (const auto& p : pages)
      for (const auto& t : p.texts) out.push_back(t.text);
    return out;
  }
  // Compares whole runs, so counting "7" does not find the 7 in "17" or in a date.
  std::size_t count(const std::string& text) const {
    auto a = all();
    return static_cast<std::size_t>(std::count(a.begin(), a.end(), text));
  }
  // The first run of that text (of that size, when given).
  const rp::RecordedText* find(const std::string& text, double size = 0) const {
    for (const auto& p : pages)
      for (const auto& t : p.texts)
        if (t.text == text && (size == 0 || t.size == size)) return &t;
    return nullptr;
  }
};

// Builds the same document as for a PDF but renders it on a canvas that notes texts and
// rectangles, so fonts, colours and positions can be checked without writing a file. The pages are
// held by value and outlive the canvas.
Recorded record(const reports::SummaryData& d) {
  auto doc = rp::build_summary_pdf(d);
  rp::RecordingCanvas c;
  doc->render(c);
  return Recorded{c.pages()};
}

TEST_F(SummaryTest, PdfTitleCardsOverviewAndStatusColours) {
  {
    auto g = db->lock();
    seed_period(g.conn());
    g.conn().exec(
        "INSERT INTO weddings (id, date, venue, bride_name, groom_name, email_primary, phone_primary, status, created_at, "
        "updated_at) VALUES ('j-long', '2025-04-02', 'Yirmi Dokuz Karakterlik Mekan', 'Yirmidört Karakter', 'Ad', "
        "'h@example.com', '8', 'pending', 'c', 'c')");
  }
  set("photographer_name", " Ada Foto");
  // The added job makes seven in the period, three of them pending. 12.346 is there to test
  // rounding; it must appear as 12.35 GB.
  auto r = record(read(3, {4, 9, 2, 12.346, true}));
  ASSERT_FALSE(r.pages.empty());
  EXPECT_DOUBLE_EQ(r.pages[0].width, rp::mm(210));
  EXPECT_DOUBLE_EQ(r.pages[0].height, rp::mm(297));
  // The size picks the right run where one text appears several times, as a card and in a table. A
  // failed ASSERT leaves just this lambda; the remaining checks still run.
  auto is = [&](const std::string& text, double size, bool bold, std::optional<rp::Rgb> colour) {
    const auto* t = r.find(text, size);
    ASSERT_NE(t, nullptr) << text << " " << size;
    EXPECT_EQ(t->size, size) << text;
    EXPECT_EQ(t->bold, bold) << text;
    EXPECT_EQ(t->color, colour) << text;
  };
  is("VELLANO", 9, true, rp::kAccentColour);
  is(" Ada Foto", 22, true, rp::kTitleColour);
  is("Stüdyo Performans Raporu", 12, false, rp::kMutedColour);
  std::string rule;
  for (int i = 0; i < 40; ++i) rule += "─";
  is(rule, 7, false, rp::kAccentColour);
  is("Dönem: 07.03.2025  -  07.06.2025", 9, false, std::nullopt);
  is("Kapsam: Son 3 ay  |  Oluşturulma: 07.06.2025", 8, false, rp::kMutedColour);
  // The cards: period jobs, sent, photos, ready, over their labels.
  EXPECT_GE(r.count("7"), 1u);
  EXPECT_GE(r.count("3"), 2u);  // sent and photos
  EXPECT_GE(r.count("1"), 1u);
  // At 18 points this is the number on the card, not a 7 from elsewhere on the page.
  is("7", 18, true, rp::kTitleColour);
  is("Teslimat", 8, false, rp::kMutedColour);
  is("Fotoğraf", 8, false, rp::kMutedColour);
  EXPECT_NE(r.find("Düğün"), nullptr);
  // Four framed cards side by side, besides the title block's frame.
  std::size_t card_rects = 0;
  // A card is (210 - 36) / 4 = 43.5 mm wide. The tolerance absorbs rounding in the conversion to
  // points.
  for (const auto& rect : r.pages[0].rects)
    if (std::abs(rect.w - (rp::mm(210 - 36) / 4)) < 0.01) ++card_rects;
  EXPECT_EQ(card_rects, 4u);
  for (const char* t : {"01  Genel Özet", "02  Düğünler", "03  Teslimatlar", "04  Son Aktiviteler", "Gösterge",
                        "Değer", "Bekleyen müşteri mesajı", "4", "Teslime hazır düğün", "9", "12.35 GB", "Aktif",
                        "Dönemdeki düğün", "1 hazır / 1 teslim / 3 bekleyen", "Dönemdeki teslimat",
                        "3 gönderildi / 5 kayıt"})
    EXPECT_NE(r.find(t), nullptr) << t;
  is("Hazır", 9, true, rp::Rgb{28, 118, 76});
  is("Teslim Edildi", 9, true, rp::Rgb{42, 92, 150});
  is("Bekliyor", 9, true, rp::kMutedColour);
  // This status is printed as stored, in the muted colour.
  is("archived", 9, true, rp::kMutedColour);
  // A venue of 29 characters keeps 27 and the ellipsis (the cell may wrap it).
  std::string joined;
  // A wrapped cell draws its text as several runs; joined together, the shortened venue can be
  // searched for as a whole.
  for (const auto& t : r.all()) joined += t;
  EXPECT_NE(joined.find("Karakterlik Mek…"), std::string::npos);
  EXPECT_EQ(joined.find("Karakterlik Mekan"), std::string::npos);
  EXPECT_NE(r.find("Yirmidört Karakter & Ad"), nullptr);  // 24 characters stay whole
  // The 36-character id is cut in the table to its first 21 characters and the ellipsis.
  EXPECT_NE(r.find(kDeletedJobId.substr(0, 21) + "…"), nullptr);
  EXPECT_NE(r.find("07.03.2025"), nullptr);  // format_display_date of the job on the cutoff
  EXPECT_EQ(r.find("Toplam fotoğraf (dönem)"), nullptr);  // the PDF shows the photo sum as a card
  EXPECT_NE(r.find("kısa tarih"), nullptr);
  EXPECT_EQ(r.find("eski"), nullptr);
}

TEST_F(SummaryTest, PdfListsThirtyFiveDeliveriesAndTwentyFiveActivityRows) {
  {
    auto g = db->lock();
    // One delivery more than the PDF lists: job000 is the oldest and job035 the newest.
    add_deliveries(g.conn(), 36, "job");
    g.conn().exec("BEGIN");
    // Later numbers are newer by a minute each, so of the 30 rows the PDF keeps olay-05 to
    // olay-29.
    for (int i = 0; i < 30; ++i)
      g.conn().execute("INSERT INTO activity_log (id, event_type, message, created_at) VALUES (?1, 'link_refreshed', ?2, ?3)",
                       fmt::format("ac-{}", i), fmt::format("olay-{:02}", i),
                       fmt::format("2025-06-01T10:{:02}:00+00:00", i));
    // Sixty jobs make the table long enough to run over several pages.
    for (int i = 0; i < 60; ++i)
      g.conn().execute(
          "INSERT INTO weddings (id, date, venue, email_primary, phone_primary, status, created_at, updated_at) VALUES "
          "(?1, '2025-05-05', ?2, 'x@example.com', '1', 'ready', 'c', 'c')",
          fmt::format("w-{}", i), fmt::format("Mekan {:02}", i));
    g.conn().exec("COMMIT");
  }
  set("photographer_name", "Ada");
  auto r = record(read());
  for (int i = 1; i < 36; ++i) EXPECT_EQ(r.count(fmt::format("job{:03}", i)), 1u) << i;
  EXPECT_EQ(r.count("job000"), 0u);  // the oldest is left to the workbook
  // 36 deliveries less the 35 listed.
  EXPECT_EQ(r.count("+ 1 teslimat daha (tam liste: Raporlar > Excel)."), 1u);
  const auto* more = r.find("+ 1 teslimat daha (tam liste: Raporlar > Excel).");
  EXPECT_EQ(more->size, 8);
  EXPECT_EQ(more->color, rp::kMutedColour);
  for (int i = 5; i < 30; ++i) EXPECT_EQ(r.count(fmt::format("olay-{:02}", i)), 1u) << i;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r.count(fmt::format("olay-{:02}", i)), 0u) << i;
  EXPECT_EQ(r.find("aktivite daha"), nullptr);
  // Several pages: from the second on, the header names the page.
  ASSERT_GE(r.pages.size(), 3u);
  for (std::size_t p = 0; p < r.pages.size(); ++p) {
    bool header = false;
    for (const auto& t : r.pages[p].texts)
      if (t.text == fmt::format("Ada  |  07.06.2025  |  s.{}", p + 1)) header = true;
    EXPECT_TRUE(header) << p + 1;
  }

  // Exactly 35: no line after the table.
  sql("DELETE FROM deliveries WHERE id = 'job-d000'");
  EXPECT_EQ(record(read()).count("+ 1 teslimat daha (tam liste: Raporlar > Excel)."), 0u);
}

TEST_F(SummaryTest, PdfOfAnEmptyPeriod) {
  // The table is not empty; its job is merely far too old. The empty lists below therefore come
  // from the period and not from missing data.
  sql("INSERT INTO weddings (id, date, venue, email_primary, phone_primary, status, created_at, updated_at) VALUES "
      "('old', '2020-01-01', 'Eski', 'x@example.com', '1', 'ready', 'c', 'c')");
  auto r = record(read(0));
  EXPECT_NE(r.find("Kapsam: Son 1 ay  |  Oluşturulma: 07.06.2025"), nullptr);
  EXPECT_NE(r.find("Dönem: 07.05.2025  -  07.06.2025"), nullptr);
  std::size_t zero_cards = 0;
  // The size singles out the card numbers from other zeros on the page.
  for (const auto& t : r.pages[0].texts)
    if (t.text == "0" && t.size == 18) ++zero_cards;
  EXPECT_EQ(zero_cards, 4u);
  for (const char* t : {"Bu dönemde düğün kaydı bulunmuyor.", "Bu dönemde teslimat kaydı yok.",
                        "Bu dönemde aktivite kaydı yok.", "0 hazır / 0 teslim / 0 bekleyen", "0 gönderildi / 0 kayıt",
                        "0.00 GB", "Kapalı"})
    EXPECT_NE(r.find(t), nullptr) << t;
  EXPECT_EQ(r.find("Eski"), nullptr);
}

}  // namespace
}  // namespace vellano::testing
