/*
 * Builds the shared parts of PDF reports out of layout elements. A list report starts with
 * begin_list_report_doc; the push functions then append covers, headings, tables and notes in the
 * order they are called. Nothing is drawn or measured here, as page breaks are decided when the
 * document is rendered. page_header returns an element instead of appending one, and
 * report_output_dir is the one function that touches the disk.
 */
#include "reports/pdf/frame.h"

#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "platform/user_dirs.h"
#include "support/clock.h"
#include "support/error.h"

namespace vellano::reports::pdf {
namespace {

// Has the same values as data_cell's default style, so text tables, empty notes and cells styled
// by a caller look alike.
const Style kDataStyle{9, false, std::nullopt};

}  // namespace

Element rule_line(std::size_t count, Align align) {
  std::string s;
  // Appended piece by piece because "─" is three bytes in UTF-8 and a string cannot be filled with
  // it as one char; 64 signs take 192 bytes.
  for (std::size_t i = 0; i < count; ++i) s += "─";
  return element(styled_para(s, Style{7, false, kAccentColour}, align));
}

std::string today_local() {
  std::time_t t = std::chrono::system_clock::to_time_t(support::clock::now());
  std::tm tm{};
  // Fills the caller's own struct, whereas localtime() shares one buffer between threads.
  localtime_r(&t, &tm);
  // tm_mon counts from 0 and tm_year from 1900: 4 and 124 print as "05" and "2024".
  return fmt::format("{:02}.{:02}.{:04}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
}

Paragraph styled_para(const std::string& text, Style style, Align align) { return Paragraph{{{text, style}}, align}; }

Cell header_cell(const std::string& text) {
  return Cell{styled_para(text, Style{9, true, kTitleColour}, Align::left), Padding{3, 4, 3, 4}};
}

Cell data_cell(const std::string& text, Style style) { return Cell{styled_para(text, style, Align::left), Padding{2, 4, 2, 4}}; }

std::unique_ptr<Document> begin_list_report_doc(const std::string& title) {
  PageSetup s;
  // With side margins of 14 mm each, 269 mm of the 297 mm width is left for content; the height
  // left is 210 - 16 - 18 = 176 mm.
  s.width_mm = 297;
  s.height_mm = 210;
  s.margins = Padding{16, 14, 18, 14};
  s.line_spacing = 1.2;
  s.default_style = Style{10, false, std::nullopt};
  // This title goes into the PDF's metadata only. The visible title is a separate argument of
  // push_list_cover.
  s.title = title;
  return std::make_unique<Document>(std::move(s));
}

void push_list_cover(Document& doc, const std::string& title, std::size_t count) {
  // The cover is one box, and the renderer does not split boxes, so the frame and its text stay on
  // one page.
  Box box;
  box.padding = Padding{14, 12, 14, 12};
  box.framed = true;
  box.children.push_back(element(styled_para("VELLANO", Style{9, true, kAccentColour}, Align::centre)));
  box.children.push_back(element(Gap{1}));
  box.children.push_back(element(styled_para(title, Style{22, true, kTitleColour}, Align::centre)));
  box.children.push_back(element(styled_para(fmt::format("Oluşturulma: {}  |  {} kayıt", today_local(), count),
                                             Style{8, false, kMutedColour}, Align::centre)));
  doc.push(element(std::move(box)));
  doc.push(element(Gap{2}));
}

void push_section(Document& doc, const std::string& number, const std::string& title) {
  doc.push(element(Gap{2}));
  doc.push(element(styled_para(fmt::format("{}  {}", number, title), Style{11, true, kTitleColour}, Align::left)));
  doc.push(rule_line());
  doc.push(element(Gap{1}));
}

// Takes the rows by value so that a caller can move them in. The header becomes an ordinary first
// row: it is not repeated when the table runs on to another page. Cells beyond the number of
// weights are not drawn.
void push_cell_table(Document& doc, const std::vector<std::string>& headers, const std::vector<unsigned>& weights,
                     std::vector<std::vector<Cell>> rows) {
  Table t;
  t.weights = weights;
  t.grid = true;
  std::vector<Cell> head;
  for (const auto& h : headers) head.push_back(header_cell(h));
  t.rows.reserve(rows.size() + 1);
  t.rows.push_back(std::move(head));
  for (auto& r : rows) t.rows.push_back(std::move(r));
  doc.push(element(std::move(t)));
  doc.push(element(Gap{1}));
}

void push_data_table(Document& doc, const std::vector<std::string>& headers, const std::vector<unsigned>& weights,
                     const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::vector<Cell>> cells;
  cells.reserve(rows.size());
  for (const auto& r : rows) {
    std::vector<Cell> row;
    // Each text gets the common data style here, and push_cell_table does the rest, so both kinds
    // of table share header, grid and closing gap.
    for (const auto& text : r) row.push_back(data_cell(text, kDataStyle));
    cells.push_back(std::move(row));
  }
  push_cell_table(doc, headers, weights, std::move(cells));
}

// This is a closing block in the flow of the document, placed once after the last content, not a
// footer repeated on each page.
void push_footer(Document& doc) {
  doc.push(element(Gap{2}));
  Box box;
  box.padding = Padding{8, 10, 8, 10};
  box.framed = true;
  box.children.push_back(element(styled_para(
      fmt::format("Bu rapor {} uygulamasındaki yerel veritabanı kayıtlarından otomatik üretilmiştir. Güncel veriler "
                  "için uygulamadaki Dashboard ve Raporlar bölümünü kullanın.",
                  kProductName),
      Style{8, false, kMutedColour}, Align::centre)));
  doc.push(element(std::move(box)));
}

void push_empty_note(Document& doc, const std::string& text) {
  Box box;
  box.padding = Padding{8, 8, 8, 8};
  box.framed = true;
  box.children.push_back(element(styled_para(text, kDataStyle, Align::left)));
  doc.push(element(std::move(box)));
}

Element page_header(const std::string& first, const std::string& second, unsigned page) {
  Table t;
  // Two equal columns without a grid, one aligned left and one right, push the two texts to
  // opposite edges of the page width.
  t.weights = {1, 1};
  t.grid = false;
  t.rows.push_back({Cell{styled_para(kProductName, Style{9, true, kAccentColour}, Align::left), Padding{}},
                    Cell{styled_para(fmt::format("{}  |  {}  |  s.{}", first, second, page), Style{8, false, kMutedColour},
                                     Align::right),
                         Padding{}}});
  Box box;
  // The padding below the rule keeps the body apart from the header, since the renderer starts the
  // body where this box ends.
  box.padding = Padding{0, 0, 6, 0};
  box.children.push_back(element(std::move(t)));
  box.children.push_back(element(Gap{1}));
  box.children.push_back(rule_line());
  return element(std::move(box));
}

std::filesystem::path report_output_dir() {
  std::filesystem::path base;
  // The first folder that is known wins; the current folder is the last resort.
  if (auto d = platform::user_download_dir())
    base = *d;
  else if (auto h = platform::home_dir())
    base = *h;
  else
    base = ".";
  std::filesystem::path dir = base / "Vellano Raporlar";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw support::Error(ec.message());
  // Tested on its own so that a plain file of this name is reported here as "not a directory", not
  // later when a report is written into it.
  if (!std::filesystem::is_directory(dir, ec)) throw support::Error(std::make_error_code(std::errc::not_a_directory).message());
  return dir;
}

}  // namespace vellano::reports::pdf
