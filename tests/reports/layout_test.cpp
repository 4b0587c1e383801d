// ctest-labels: reports
#include "reports/pdf/layout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "activity/records.h"
#include "reports/pdf/frame.h"
#include "reports/pdf/list_reports.h"
#include "reports/tr_locale.h"
#include "support/clock.h"
#include "wedding/records.h"

namespace vellano::reports::pdf {
namespace {

// Lays out documents onto a recording canvas and checks the lines, texts and frames it kept, page
// by page, with no PDF file involved. The helpers build a small page and numbered filler text,
// then search the recorded pages for rules and text runs. The table tests cover rows that are cut
// or moved at a page end, the report tests check the cover, colours and footer, and the last test
// lays out two reports on two threads. Positions are in points, and this tolerance absorbs
// rounding when they are compared.
constexpr double kEps = 0.01;

// A small portrait page: 100 × 120 mm, margins of 10 mm.
PageSetup small_page() {
  PageSetup s;
  s.width_mm = 100;
  s.height_mm = 120;
  s.margins = Padding{10, 10, 10, 10};
  s.default_style = Style{10, false, std::nullopt};
  s.title = "Deneme";
  return s;
}

// Numbered words make a lost, repeated or reordered piece visible: 3 gives "kelime0 kelime1
// kelime2".
std::string long_text(int words) {
  std::string s;
  for (int i = 0; i < words; ++i) s += (i ? " " : "") + std::string("kelime") + std::to_string(i);
  return s;
}

std::vector<RecordedLine> horizontal(const RecordedPage& p) {
  std::vector<RecordedLine> out;
  for (const auto& l : p.lines)
    if (std::abs(l.y1 - l.y2) < kEps) out.push_back(l);
  return out;
}

bool has_horizontal_at(const RecordedPage& p, double y) {
  for (const auto& l : horizontal(p))
    if (std::abs(l.y1 - y) < kEps) return true;
  return false;
}

// Runs are joined in the order they were drawn, with nothing put between them.
std::string all_text(const RecordedPage& p) {
  std::string s;
  for (const auto& t : p.texts) s += t.text;
  return s;
}

// The returned pointer points into the canvas's own page, so it lives as long as the canvas.
const RecordedText* find_text(const RecordedPage& page, const std::string& text) {
  // The whole run must match, so text that was wrapped into several runs is not found.
  for (const auto& t : page.texts)
    if (t.text == text) return &t;
  return nullptr;
}

// Gives the first match in page order, or null. The pointer leads into the vector passed in, so
// that vector must outlive it.
const RecordedText* find_text(const std::vector<RecordedPage>& pages, const std::string& text) {
  for (const auto& p : pages)
    if (const auto* t = find_text(p, text)) return t;
  return nullptr;
}

class Layout : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(testing::enter_turkish_locale()); }
  static void TearDownTestSuite() { testing::leave_turkish_locale(); }
  // One test below fixes the clock, and without this its time would leak into the tests after it.
  void TearDown() override { support::clock::testing::reset(); }
};

TEST_F(Layout, ASplitRowHasNoLineAtTheCut) {
  Document doc(small_page());
  Table t;
  t.weights = {1, 2};
  t.rows.push_back({data_cell("kısa"), data_cell("kısa")});
  // 120 words in two thirds of an 80 mm width need more height than one page has, so this row must
  // be cut.
  t.rows.push_back({data_cell("uzun satır"), data_cell(long_text(120))});
  doc.push(element(std::move(t)));
  RecordingCanvas c;
  // render() answers the page count. This has to stop the test on failure, because pages[1] is
  // read below.
  ASSERT_GE(doc.render(c), 2u);
  const auto& pages = c.pages();
  // The content area runs from 10 mm to 110 mm down the page.
  double top = mm(10), bottom = mm(120) - mm(10);
  // Page 1: the first row keeps both its lines; the second row runs to the page bottom
  // with no line there, and every text line sits above it.
  EXPECT_TRUE(has_horizontal_at(pages[0], top));
  EXPECT_FALSE(has_horizontal_at(pages[0], bottom));
  for (const auto& v : pages[0].lines)
    if (std::abs(v.x1 - v.x2) < kEps) {
      EXPECT_LE(v.y2, bottom + kEps);
    }
  for (const auto& tx : pages[0].texts) EXPECT_LT(tx.baseline, bottom);
  // Page 2: the row goes on without a line at its top, and ends with its bottom line.
  EXPECT_FALSE(has_horizontal_at(pages[1], top));
  EXPECT_FALSE(pages[1].texts.empty());
  // Page 2 starts with the long text going on, so the short first cell is not drawn again.
  EXPECT_EQ(pages[1].texts.front().text.rfind("kelime", 0), 0u);
  // The one horizontal rule on the last page is the row's closing line.
  EXPECT_EQ(horizontal(pages.back()).size(), 1u);
  // Nothing is lost or repeated at the cut.
  std::string joined;
  for (const auto& p : pages)
    for (const auto& tx : p.texts)
      if (tx.text.rfind("kelime", 0) == 0) joined += tx.text;
  std::string expected = long_text(120);
  // A space at a line break may or may not stay in its run, so spaces are removed on both sides
  // before comparing.
  std::erase(expected, ' ');
  std::erase(joined, ' ');
  EXPECT_EQ(joined, expected);
}

TEST_F(Layout, ARowWhoseFirstLineDoesNotFitMovesWithItsTopLine) {
  Document doc(small_page());
  double content = mm(100);
  // The height of one line converts points into the unit of Gap, which counts lines. The gap thus
  // covers the 100 mm of content height, about 283.5 pt, less 4 pt.
  double line = doc.measure(Paragraph{{{"Ag", Style{10, false, std::nullopt}}}, Align::left}, mm(80));
  // Leave about 4 pt at the bottom of page 1: less than the row's padding and first line.
  doc.push(element(Gap{(content - 4) / line}));
  Table t;
  t.weights = {1};
  t.rows.push_back({data_cell("taşınan satır")});
  doc.push(element(std::move(t)));
  RecordingCanvas c;
  ASSERT_EQ(doc.render(c), 2u);
  // A top line left behind at the foot of page 1 would look like an empty row, so page 1 must hold
  // neither line nor text.
  EXPECT_TRUE(c.pages()[0].lines.empty());
  EXPECT_TRUE(c.pages()[0].texts.empty());
  EXPECT_TRUE(has_horizontal_at(c.pages()[1], mm(10)));
  // The top and the bottom rule of the moved row, both on page 2.
  EXPECT_EQ(horizontal(c.pages()[1]).size(), 2u);
  EXPECT_EQ(all_text(c.pages()[1]), "taşınan satır");
}

TEST_F(Layout, ALongIdWrapsInsideItsCell) {
  Document doc(small_page());
  const std::string id = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
  Table t;
  t.weights = {1, 3};
  t.rows.push_back({data_cell(id), data_cell("x")});
  doc.push(element(std::move(t)));
  RecordingCanvas c;
  doc.render(c);
  // The weights 1 and 3 give the first column a quarter of the 80 mm, so the cell runs from 10 mm
  // to 30 mm.
  double cell_left = mm(10), cell_right = mm(10) + mm(80) / 4;
  std::string joined;
  int lines = 0;
  for (const auto& tx : c.pages()[0].texts) {
    if (tx.text == "x") continue;
    ++lines;
    joined += tx.text;
    EXPECT_GE(tx.x, cell_left + mm(4) - kEps);
    EXPECT_LT(tx.x, cell_right);
  }
  EXPECT_GE(lines, 2);
  // The pieces must add up to the id exactly, so breaking inside it may not add a hyphen or a
  // space.
  EXPECT_EQ(joined, id);
}

TEST_F(Layout, TextIsDrawnAsWrittenNeverAsMarkup) {
  Document doc(small_page());
  doc.push(element(styled_para("A & B <b>kalın değil</b>", Style{9, false, std::nullopt}, Align::left)));
  RecordingCanvas c;
  doc.render(c);
  // Read as Pango markup, the tags would vanish into bold type and the bare "&" would be an error.
  EXPECT_EQ(all_text(c.pages()[0]), "A & B <b>kalın değil</b>");
  EXPECT_FALSE(c.pages()[0].texts[0].bold);
}

TEST_F(Layout, PageHeaderCountsPages) {
  PageSetup s = small_page();
  s.width_mm = 210;  // room for the header's right-hand text on one line
  // The header is built anew for each page from its number, which counts from 1: pages()[2] shows
  // "s.3".
  s.header = [](unsigned page) { return page_header("Stüdyo Işık", "Son 3 ay", page); };
  Document doc(std::move(s));
  for (int i = 0; i < 40; ++i) doc.push(element(styled_para(long_text(8), Style{12, false, std::nullopt}, Align::left)));
  RecordingCanvas c;
  ASSERT_GE(doc.render(c), 3u);
  const auto* right = find_text(c.pages()[2], "Stüdyo Işık  |  Son 3 ay  |  s.3");
  ASSERT_NE(right, nullptr);
  EXPECT_DOUBLE_EQ(right->size, 8);
  EXPECT_EQ(right->color, kMutedColour);
  const auto* left = find_text(c.pages()[2], "Vellano");
  ASSERT_NE(left, nullptr);
  EXPECT_TRUE(left->bold);
  EXPECT_EQ(left->color, kAccentColour);
  // Content starts below the header on every page.
  for (const auto& p : c.pages())
    for (const auto& tx : p.texts)
      if (tx.size == 12) {
        // Only the body uses size 12, which tells it from the header. The header baseline of page
        // 3 serves for every page.
        EXPECT_GT(tx.baseline, right->baseline);
      }
}

TEST_F(Layout, ListReportCoverStatusColoursAndFooter) {
  using namespace std::chrono;
  // The cover prints the current day, so the clock is fixed. Noon UTC keeps the date the same in
  // time zones less than twelve hours away.
  support::clock::testing::set(sys_days{year{2026} / 3 / 15} + hours{12});
  ListData d;
  d.type = ReportType::weddings;
  d.labels = branding::preset_labels("wedding");
  const std::pair<const char*, const char*> jobs[] = {
      {"ready", "Kır Bahçesi"}, {"delivered", "A & B <b>"}, {"pending", "Saray"}, {"archived", "Köşk"}};
  for (const auto& [status, venue] : jobs) {
    wedding::Wedding w;
    w.id = venue;
    w.venue = venue;
    w.date = "2025-06-07";
    w.status = status;
    w.email_primary = "a@example.com";
    d.weddings.push_back(w);
  }
  auto doc = build_list_report(d);
  RecordingCanvas c;
  doc->render(c);
  const auto& pages = c.pages();
  // A4 in landscape: 297 by 210 mm in points.
  EXPECT_NEAR(pages[0].width, 841.89, 0.01);
  EXPECT_NEAR(pages[0].height, 595.28, 0.01);
  const auto* brand = find_text(pages, "VELLANO");
  ASSERT_NE(brand, nullptr);
  EXPECT_TRUE(brand->bold);
  EXPECT_EQ(brand->color, kAccentColour);
  const auto* title = find_text(pages, "Düğün Listesi");
  ASSERT_NE(title, nullptr);
  EXPECT_DOUBLE_EQ(title->size, 22);
  EXPECT_EQ(title->color, kTitleColour);
  const auto* info = find_text(pages, "Oluşturulma: 15.03.2026  |  4 kayıt");
  ASSERT_NE(info, nullptr);
  EXPECT_DOUBLE_EQ(info->size, 8);
  EXPECT_EQ(info->color, kMutedColour);
  // A status without a label of its own prints its raw code, in the same grey as a pending job.
  const std::tuple<const char*, Rgb> statuses[] = {{"Hazır", Rgb{28, 118, 76}},
                                                   {"Teslim Edildi", Rgb{42, 92, 150}},
                                                   {"Bekliyor", Rgb{108, 108, 108}},
                                                   {"archived", Rgb{108, 108, 108}}};
  for (const auto& [label, colour] : statuses) {
    const auto* t = find_text(pages, label);
    ASSERT_NE(t, nullptr) << label;
    EXPECT_TRUE(t->bold) << label;
    EXPECT_EQ(t->color, colour) << label;
  }
  const auto* header = find_text(pages, "Mekan");
  ASSERT_NE(header, nullptr);
  EXPECT_TRUE(header->bold);
  EXPECT_EQ(header->color, kTitleColour);
  EXPECT_NE(find_text(pages, "A & B <b>"), nullptr);
  // The footer is searched in the joined text of the last page, since it need not be a single run.
  std::string text = all_text(pages.back());
  EXPECT_NE(text.find("Bu rapor Vellano uygulamasındaki yerel veritabanı kayıtlarından otomatik üretilmiştir."),
            std::string::npos);
  // The cover and the footer are framed.
  EXPECT_EQ(pages[0].rects.size(), 2u);
}

TEST_F(Layout, EmptyListReportShowsTheFramedNote) {
  ListData d;
  d.type = ReportType::audit;
  d.labels = branding::preset_labels("");
  auto doc = build_list_report(d);
  RecordingCanvas c;
  doc->render(c);
  const auto* note = find_text(c.pages(), "Kayıt bulunmuyor.");
  ASSERT_NE(note, nullptr);
  EXPECT_DOUBLE_EQ(note->size, 9);
  EXPECT_EQ(c.pages()[0].rects.size(), 3u);  // cover, note, footer
  EXPECT_TRUE(c.pages()[0].lines.empty());   // no table
}

}  // namespace
}  // namespace vellano::reports::pdf

namespace vellano::reports::pdf {
namespace {

// Each document has its own font map and Pango context, so two reports can be laid out
// at once on two pool threads.
TEST(LayoutThreads, TwoDocumentsRenderAtOnce) {
  // Each call builds its own data, document and canvas, so the threads share nothing in this test.
  // The page and text counts serve as a short summary of the layout.
  auto render = [] {
    ListData d;
    d.type = ReportType::activity;
    d.labels = branding::preset_labels("");
    for (int i = 0; i < 300; ++i) {
      activity::ActivityEntry e;
      e.id = std::to_string(i);
      e.event_type = "delivery_sent";
      e.message = "Teslimat gönderildi: Çırağan Sarayı " + std::to_string(i);
      e.created_at = "2025-06-07T18:05:00+00:00";
      d.activity.push_back(e);
    }
    RecordingCanvas c;
    build_list_report(d)->render(c);
    std::size_t texts = 0;
    for (const auto& p : c.pages()) texts += p.texts.size();
    return std::make_pair(c.pages().size(), texts);
  };
  auto alone = render();
  // Each thread writes only its own result, and both are read after the joins, so no lock is
  // needed.
  std::pair<std::size_t, std::size_t> a, b;
  std::thread t1([&] { a = render(); });
  std::thread t2([&] { b = render(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, alone);
  EXPECT_EQ(b, alone);
}

}  // namespace
}  // namespace vellano::reports::pdf
