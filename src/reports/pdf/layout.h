// The PDF layout layer: a document is a vertical list of elements (paragraphs of styled
// runs, gaps, padded and framed boxes, vertical groups, tables with integer column
// weights) laid out from the top of the first page down, breaking onto new pages, and
// drawn onto a Canvas: the cairo PDF surface, or a recording canvas in tests.
//
// Page breaks: a box or group never splits (it moves to the next page whole); a table
// row splits at a line boundary, with no horizontal line at the cut; a row whose first
// line does not fit on the page moves to the next page whole, with its top line.
//
// Text is measured and drawn with Pango at 72 dpi, unhinted metrics and word-or-character
// wrapping, always set as plain text plus attributes (never markup), so "<" and "&" print
// as written. The document keeps texts and styles only; a paragraph's Pango layout is
// made when it is measured or drawn and freed right after, so long tables stay small.
//
// A Document and everything drawn from it belong to one thread at a time.
#pragma once

#include <pango/pango.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vellano::reports::pdf {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct Style {
  double size = 10;  // points
  bool bold = false;
  std::optional<Rgb> color;  // none: the default colour (black)
};

enum class Align { left, centre, right };

struct Run {
  std::string text;
  Style style;
};

// Millimetres on every side.
struct Padding {
  double top = 0, right = 0, bottom = 0, left = 0;
};

struct Element;

struct Paragraph {
  std::vector<Run> runs;
  Align align = Align::left;
};

// A vertical gap of `lines` times the line height of the document's default style.
struct Gap {
  double lines = 1;
};

// Children stacked vertically inside the padding, with an optional rectangular frame.
struct Box {
  std::vector<Element> children;
  Padding padding;
  bool framed = false;
};

struct Group {
  std::vector<Element> children;
};

// A table cell; `framed` draws a rectangle around the cell itself (a card), also in a
// table without grid.
struct Cell {
  Paragraph para;
  Padding padding;
  bool framed = false;
};

// Column widths are weight / sum of weights of the available width. With `grid`, a thin
// border around the table and lines between all rows and columns.
struct Table {
  std::vector<unsigned> weights;
  bool grid = true;
  std::vector<std::vector<Cell>> rows;
};

struct Element {
  enum class Kind { paragraph, gap, box, group, table } kind;
  Paragraph paragraph;
  Gap gap;
  Box box;
  Group group;
  Table table;
};

Element element(Paragraph p);
Element element(Gap g);
Element element(Box b);
Element element(Group g);
Element element(Table t);

// The drawing surface. Coordinates in points from the page's top-left corner.
class Canvas {
 public:
  virtual ~Canvas() = default;
  virtual void begin_page(double width, double height) = 0;
  // One laid-out line of `para`, its left edge at x and its baseline at `baseline`. The
  // line's byte range indexes the paragraph's runs joined (after valid_utf8).
  virtual void text_line(PangoLayoutLine* line, double x, double baseline, const Paragraph& para) = 0;
  virtual void line(double x1, double y1, double x2, double y2) = 0;
  virtual void rect(double x, double y, double w, double h) = 0;
  virtual void finish() = 0;
};

// Everything a test wants to see of a page.
struct RecordedText {
  std::string text;
  double x = 0, baseline = 0, size = 0;
  bool bold = false;
  std::optional<Rgb> color;
};
struct RecordedLine {
  double x1, y1, x2, y2;
};
struct RecordedRect {
  double x, y, w, h;
};
struct RecordedPage {
  double width = 0, height = 0;
  std::vector<RecordedText> texts;
  std::vector<RecordedLine> lines;
  std::vector<RecordedRect> rects;
};

class RecordingCanvas : public Canvas {
 public:
  void begin_page(double width, double height) override;
  void text_line(PangoLayoutLine* line, double x, double baseline, const Paragraph& para) override;
  void line(double x1, double y1, double x2, double y2) override;
  void rect(double x, double y, double w, double h) override;
  void finish() override {}
  const std::vector<RecordedPage>& pages() const { return pages_; }

 private:
  std::vector<RecordedPage> pages_;
};

struct PageSetup {
  double width_mm = 210, height_mm = 297;
  Padding margins;  // millimetres
  double line_spacing = 1.2;
  Style default_style;
  std::string title;  // the PDF document information title
  // Called once per page with its number (from 1); its element sits inside the margins at
  // the top of the page and the content starts below it.
  std::function<Element(unsigned page)> header;
};

double mm(double millimetres);

class Document {
 public:
  // Makes the document's own font map and Pango context. Throws the font errors of
  // new_font_map unchanged.
  explicit Document(PageSetup setup);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  void push(Element e) { elements_.push_back(std::move(e)); }
  const PageSetup& setup() const { return setup_; }

  // Lays out and draws every page; returns the number of pages.
  unsigned render(Canvas& canvas) const;

  // Renders into a PDF file through a temporary file and rename (reports/output_file.h).
  // Touches the disk: call without the database mutex. Failure: "PDF kaydedilemedi:
  // {dest}" over the reason; an earlier file at dest is then unchanged.
  void render_to_file(const std::string& dest) const;

  // The height of a paragraph laid out `width` points wide (for tests and callers that
  // plan space).
  double measure(const Paragraph& p, double width) const;

 private:
  friend class Renderer;
  PageSetup setup_;
  std::vector<Element> elements_;
  PangoFontMap* font_map_ = nullptr;
  PangoContext* context_ = nullptr;
};

}  // namespace vellano::reports::pdf
