// The frame every PDF report is built on: the report styles and colours, the list-report
// document (A4 landscape), and the building blocks (cover block, numbered section,
// data table, footer, page header), each with fixed typography.
//
// The building blocks only append to a document and never fail. Any thread; a document
// belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "reports/pdf/layout.h"

namespace vellano::reports::pdf {

inline constexpr Rgb kTitleColour{88, 45, 72};
inline constexpr Rgb kAccentColour{176, 128, 88};
inline constexpr Rgb kMutedColour{108, 108, 108};

inline constexpr const char* kProductName = "Vellano";

// Table cells: header 9 pt bold in the title colour, padded 3 mm above and below and 4 mm
// left and right; data 9 pt regular, padded 2 mm and 4 mm.
Cell header_cell(const std::string& text);
Cell data_cell(const std::string& text, Style style = Style{9, false, std::nullopt});

// A paragraph holding the whole text as one run.
Paragraph styled_para(const std::string& text, Style style, Align align);

// A new A4 landscape list-report document titled `title`: margins 16, 14, 18, 14 mm (top,
// right, bottom, left), line spacing 1.2, no page header. Throws the font errors.
std::unique_ptr<Document> begin_list_report_doc(const std::string& title);

// The rule line: "─" `count` times in 7 pt, accent colour (64 in the frame's own rules).
Element rule_line(std::size_t count = 64, Align align = Align::left);

// Today's date in the machine's local time zone (the program clock), "%d.%m.%Y".
std::string today_local();

// The framed cover block: "VELLANO", a gap, the title, and "Oluşturulma: {today}  |  {n}
// kayıt" (today in the machine's local time zone), then a gap of 2 lines.
void push_list_cover(Document& doc, const std::string& title, std::size_t count);

// A gap of 2 lines, "{number}  {title}" as a section heading, the rule line, a gap of 1.
void push_section(Document& doc, const std::string& number, const std::string& title);

// A framed table: one header row and one row per entry (as many texts as weights), then a
// gap of 1 line.
void push_data_table(Document& doc, const std::vector<std::string>& headers, const std::vector<unsigned>& weights,
                     const std::vector<std::vector<std::string>>& rows);

// The same table from cells already styled (the jobs report colours its status cells).
void push_cell_table(Document& doc, const std::vector<std::string>& headers, const std::vector<unsigned>& weights,
                     std::vector<std::vector<Cell>> rows);

// A gap of 2 lines and the framed footer note naming the product.
void push_footer(Document& doc);

// The header of page `page`: "Vellano" left, "{first}  |  {second}  |  s.{page}" right, a
// gap, the rule line, 6 mm below.
Element page_header(const std::string& first, const std::string& second, unsigned page);

// The framed note of an empty report or section: `text` in 9 pt regular, padded 8 mm on
// every side, no gap after it.
void push_empty_note(Document& doc, const std::string& text = "Kayıt bulunmuyor.");

// The folder of the summary files: the Downloads folder (else home, else ".") joined with
// "Vellano Raporlar", made with its parents (0777 less the umask). Touches the disk: call
// without the database mutex. Throws the file system's error text.
std::filesystem::path report_output_dir();

}  // namespace vellano::reports::pdf
