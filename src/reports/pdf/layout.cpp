/*
 * Lays out a document's elements, breaks them into pages and draws them on a canvas. A Document
 * owns the font map and Pango context; each render makes a Renderer that walks the elements with a
 * vertical cursor and sends text lines, rules and rectangles to the Canvas interface. One canvas
 * records what it is given, the other draws a PDF through cairo. Measuring and drawing share the
 * same paragraph layout, which keeps page breaks and drawn heights in step. render_to_file streams
 * the PDF into a temporary file and commits it only when every step has succeeded.
 */
#include "reports/pdf/layout.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <numeric>

#include "reports/labels.h"
#include "reports/output_file.h"
#include "reports/pdf/fonts.h"
#include "support/error.h"

namespace vellano::reports::pdf {

// The element functions fill just the payload that matches the kind and leave the others empty.
// Code that reads an element must therefore go by kind first.
Element element(Paragraph p) {
  Element e{Element::Kind::paragraph, {}, {}, {}, {}, {}};
  e.paragraph = std::move(p);
  return e;
}
Element element(Gap g) {
  Element e{Element::Kind::gap, {}, {}, {}, {}, {}};
  e.gap = g;
  return e;
}
Element element(Box b) {
  Element e{Element::Kind::box, {}, {}, {}, {}, {}};
  e.box = std::move(b);
  return e;
}
Element element(Group g) {
  Element e{Element::Kind::group, {}, {}, {}, {}, {}};
  e.group = std::move(g);
  return e;
}
Element element(Table t) {
  Element e{Element::Kind::table, {}, {}, {}, {}, {}};
  e.table = std::move(t);
  return e;
}

// Converts to points, 72 to the inch of 25.4 mm, the unit used for positions and sizes in the rest
// of the layout: 297 mm becomes about 841.9.
double mm(double millimetres) { return millimetres * 72.0 / 25.4; }

namespace {

// Pango counts in 1/1024 of a unit, so 9 pt is passed as 9216 and results are divided by this.
constexpr double kScale = PANGO_SCALE;
constexpr double kLineWidth = 0.5;

struct UnrefLayout {
  void operator()(PangoLayout* l) const { g_object_unref(l); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, UnrefLayout>;

// One laid-out line in points, measured from the paragraph's top left corner. Page breaks go by
// top and bottom, drawing by baseline and x.
struct LineBox {
  double top, bottom, baseline, x;
};

// A paragraph laid out at one width; owns its Pango layout only while it lives.
struct Laid {
  // Must outlive any drawing of the lines, because the Pango lines fetched for drawing belong to
  // it.
  LayoutPtr layout;
  std::vector<LineBox> lines;
  double height = 0;
};

// Must yield the same bytes as the text built in lay_out: a Pango line's start_index is a byte
// offset into that repaired text.
std::string joined_text(const Paragraph& p) {
  std::string text;
  for (const auto& r : p.runs) text += valid_utf8(r.text);
  return text;
}

// Joins the runs into one text, styles each run by its byte range, lets Pango wrap it at `width`
// points and copies out the box of each line. `spacing` is a factor on the line height. The same
// paragraph, width and spacing give the same heights, which measuring before drawing relies on.
Laid lay_out(PangoContext* ctx, const Paragraph& p, double width, double spacing) {
  Laid out;
  out.layout.reset(pango_layout_new(ctx));
  PangoLayout* l = out.layout.get();
  std::string text;
  PangoAttrList* attrs = pango_attr_list_new();
  for (const auto& r : p.runs) {
    // Repaired before the offsets are taken, since Pango needs valid UTF-8 and the repair changes
    // lengths: a stray byte becomes the three bytes of U+FFFD.
    std::string piece = valid_utf8(r.text);
    auto start = static_cast<guint>(text.size());
    text += piece;
    auto end = static_cast<guint>(text.size());
    PangoFontDescription* fd = pango_font_description_new();
    pango_font_description_set_family(fd, kFontFamily);
    pango_font_description_set_weight(fd, r.style.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    // An absolute size is in layout units and is not scaled by the font resolution.
    pango_font_description_set_absolute_size(fd, r.style.size * kScale);
    PangoAttribute* a = pango_attr_font_desc_new(fd);
    pango_font_description_free(fd);
    a->start_index = start;
    a->end_index = end;
    // The list takes ownership of the attribute, so it is not freed here.
    pango_attr_list_insert(attrs, a);
    if (r.style.color) {
      // Pango colours have 16 bits per channel; the factor 257 maps 0 to 0 and 255 to exactly
      // 65535.
      PangoAttribute* c = pango_attr_foreground_new(static_cast<guint16>(r.style.color->r * 257),
                                                    static_cast<guint16>(r.style.color->g * 257),
                                                    static_cast<guint16>(r.style.color->b * 257));
      c->start_index = start;
      c->end_index = end;
      pango_attr_list_insert(attrs, c);
    }
  }
  // An empty paragraph still takes one line of its style.
  if (!p.runs.empty()) {
    PangoFontDescription* fd = pango_font_description_new();
    pango_font_description_set_family(fd, kFontFamily);
    pango_font_description_set_weight(fd, p.runs.front().style.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_absolute_size(fd, p.runs.front().style.size * kScale);
    // An attribute over zero bytes has no effect, so the height of an empty text comes from this
    // layout-wide font, taken from the first run.
    pango_layout_set_font_description(l, fd);
    pango_font_description_free(fd);
  }
  pango_layout_set_text(l, text.c_str(), static_cast<int>(text.size()));
  pango_layout_set_attributes(l, attrs);
  // The layout holds its own reference by now.
  pango_attr_list_unref(attrs);
  // The floor of 1 matters when padding is wider than the column: Pango reads a negative width as
  // "do not wrap", and the text would run across its neighbours.
  pango_layout_set_width(l, static_cast<int>(std::max(1.0, width) * kScale));
  // Breaks at words where it can, and inside a word that is longer than the line, so a long name
  // cannot overrun its column.
  pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
  pango_layout_set_line_spacing(l, static_cast<float>(spacing));
  pango_layout_set_alignment(l, p.align == Align::centre  ? PANGO_ALIGN_CENTER
                                : p.align == Align::right ? PANGO_ALIGN_RIGHT
                                                          : PANGO_ALIGN_LEFT);
  PangoLayoutIter* it = pango_layout_get_iter(l);
  // Even an empty text has one line, so the body may run before the first test.
  do {
    PangoRectangle logical;
    pango_layout_iter_get_line_extents(it, nullptr, &logical);
    // The logical box includes the space around the glyphs, and its x already holds the shift made
    // by centre or right alignment.
    out.lines.push_back({logical.y / kScale, (logical.y + logical.height) / kScale,
                         pango_layout_iter_get_baseline(it) / kScale, logical.x / kScale});
  } while (pango_layout_iter_next_line(it));
  pango_layout_iter_free(it);
  int w, h;
  pango_layout_get_size(l, &w, &h);
  // Takes the larger of the two so that the last line cannot reach below the height reserved for
  // the paragraph.
  out.height = std::max(h / kScale, out.lines.empty() ? 0.0 : out.lines.back().bottom);
  return out;
}

// Draws lines `from` up to but excluding `to`. `shift` is taken off each baseline so that a later
// part of a paragraph starts at y: with a shift of 30, a line whose baseline is 39 lands at y + 9.
void draw_lines(Canvas& c, const Paragraph& p, const Laid& laid, double x, double y, std::size_t from, std::size_t to,
                double shift) {
  for (std::size_t i = from; i < to && i < laid.lines.size(); ++i) {
    PangoLayoutLine* line = pango_layout_get_line_readonly(laid.layout.get(), static_cast<int>(i));
    c.text_line(line, x + laid.lines[i].x, y + laid.lines[i].baseline - shift, p);
  }
}

}  // namespace

// Holds the state of one rendering pass: y_ is the cursor, top_ the start of the body below the
// page header, bottom_ the lower limit of the body. It keeps references to the document and the
// canvas, so both must outlive it.
class Renderer {
 public:
  Renderer(const Document& doc, Canvas& canvas) : doc_(doc), c_(canvas) {
    const PageSetup& s = doc.setup_;
    page_w_ = mm(s.width_mm);
    page_h_ = mm(s.height_mm);
    left_ = mm(s.margins.left);
    width_ = page_w_ - left_ - mm(s.margins.right);
    bottom_ = page_h_ - mm(s.margins.bottom);
    Paragraph probe{{{"Ag", s.default_style}}, Align::left};
    // The height of one line in the default style, with line spacing, is the unit in which gaps
    // are counted.
    line_h_ = lay_out(doc.context_, probe, width_, s.line_spacing).height;
  }

  unsigned run() {
    // The first page is opened before any element is looked at, so an empty document still gives
    // one page. The result is the number of pages.
    new_page();
    for (const auto& e : doc_.elements_) flow(e);
    c_.finish();
    return page_;
  }

  // Returns the height an element takes when drawn whole, without drawing. It must follow the same
  // rules as draw(): a change to padding, widths or spacing in one of them has to be made in the
  // other, or elements will overlap.
  double measure(const Element& e, double width) {
    switch (e.kind) {
      case Element::Kind::paragraph:
        return lay_out(doc_.context_, e.paragraph, width, spacing()).height;
      case Element::Kind::gap:
        return e.gap.lines * line_h_;
      case Element::Kind::box: {
        double h = mm(e.box.padding.top) + mm(e.box.padding.bottom);
        // Children are wrapped at the width left between the side paddings, so this must be known
        // before their heights are added up.
        double inner = width - mm(e.box.padding.left) - mm(e.box.padding.right);
        for (const auto& ch : e.box.children) h += measure(ch, inner);
        return h;
      }
      case Element::Kind::group: {
        double h = 0;
        for (const auto& ch : e.group.children) h += measure(ch, width);
        return h;
      }
      case Element::Kind::table: {
        double h = 0;
        auto widths = column_widths(e.table, width);
        for (const auto& row : e.table.rows) h += row_height(lay_row(row, widths), row);
        return h;
      }
    }
    return 0;
  }

  // Draws an element whole at (x, y).
  void draw(const Element& e, double x, double y, double width) {
    switch (e.kind) {
      case Element::Kind::paragraph: {
        Laid laid = lay_out(doc_.context_, e.paragraph, width, spacing());
        draw_lines(c_, e.paragraph, laid, x, y, 0, laid.lines.size(), 0);
        return;
      }
      case Element::Kind::gap:
        return;
      case Element::Kind::box: {
        const Padding& p = e.box.padding;
        double inner = width - mm(p.left) - mm(p.right);
        double cy = y + mm(p.top);
        for (const auto& ch : e.box.children) {
          draw(ch, x + mm(p.left), cy, inner);
          // draw() returns no height, so the child is measured again at the same width to move on
          // to the next one.
          cy += measure(ch, inner);
        }
        // The frame comes after the children because its lower edge is known only then; its height
        // equals what measure() gives for the box.
        if (e.box.framed) c_.rect(x, y, width, cy + mm(p.bottom) - y);
        return;
      }
      case Element::Kind::group: {
        double cy = y;
        for (const auto& ch : e.group.children) {
          draw(ch, x, cy, width);
          cy += measure(ch, width);
        }
        return;
      }
      case Element::Kind::table: {
        auto widths = column_widths(e.table, width);
        double cy = y;
        for (const auto& row : e.table.rows) {
          auto laid = lay_row(row, widths);
          double h = row_height(laid, row);
          std::vector<std::size_t> from(row.size(), 0);
          draw_fragment(e.table, row, laid, widths, x, cy, h, from, nullptr, false, false);
          cy += h;
        }
        return;
      }
    }
  }

 private:
  double spacing() const { return doc_.setup_.line_spacing; }

  void new_page() {
    c_.begin_page(page_w_, page_h_);
    // Counted up before the header is built, so the first header is asked for page 1.
    ++page_;
    y_ = mm(doc_.setup_.margins.top);
    if (doc_.setup_.header) {
      Element h = doc_.setup_.header(page_);
      // The header is drawn directly and not through flow(), which could start a new page and come
      // back here.
      draw(h, left_, y_, width_);
      y_ += measure(h, width_);
    }
    // Marks where the body starts; page_empty() compares the cursor with it, so a page with
    // nothing but its header counts as empty.
    top_ = y_;
  }

  // The small allowance absorbs rounding in sums of fractional heights, here and in the fit tests
  // below.
  bool page_empty() const { return y_ <= top_ + 1e-6; }

  // Places one top-level element at the cursor. Only tables are split between pages; a paragraph,
  // box or group moves to the next page whole when it does not fit.
  void flow(const Element& e) {
    if (e.kind == Element::Kind::table) return flow_table(e.table);
    double h = measure(e, width_);
    if (e.kind == Element::Kind::gap) {
      y_ += h;
      // What is left of the gap is dropped at a page break. With 10 pt remaining, a gap of 24 pt
      // starts the next page at its top, not 14 pt down.
      if (y_ > bottom_) new_page();
      return;
    }
    // An element taller than the page stays on an empty page, since another page would offer no
    // more room and only leave a blank one behind.
    if (y_ + h > bottom_ + 1e-6 && !page_empty()) new_page();
    draw(e, left_, y_, width_);
    y_ += h;
  }

  static std::vector<double> column_widths(const Table& t, double width) {
    double sum = std::accumulate(t.weights.begin(), t.weights.end(), 0.0);
    std::vector<double> w;
    // Shares out the width by weight: weights 1 and 3 over 400 pt give 100 and 300. When the
    // weights add up to zero, the columns get zero width and the division is avoided.
    for (unsigned weight : t.weights) w.push_back(sum > 0 ? width * weight / sum : 0);
    return w;
  }

  std::vector<Laid> lay_row(const std::vector<Cell>& row, const std::vector<double>& widths) {
    std::vector<Laid> laid;
    // Stops at the shorter of the two lists, so extra cells are dropped. The later loops run over
    // the result's size and so stay inside both row and widths.
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i)
      laid.push_back(lay_out(doc_.context_, row[i].para, widths[i] - mm(row[i].padding.left) - mm(row[i].padding.right),
                             spacing()));
    return laid;
  }

  static double row_height(const std::vector<Laid>& laid, const std::vector<Cell>& row) {
    double h = 0;
    // The tallest cell, its own padding included, sets the height of the row.
    for (std::size_t i = 0; i < laid.size(); ++i)
      h = std::max(h, mm(row[i].padding.top) + laid[i].height + mm(row[i].padding.bottom));
    return h;
  }

  // Height the cells need for their lines from[i] on.
  static double rest_height(const std::vector<Laid>& laid, const std::vector<Cell>& row,
                            const std::vector<std::size_t>& from) {
    double h = 0;
    for (std::size_t i = 0; i < laid.size(); ++i) {
      double text = 0;
      // Counts from the top of the next undrawn line: a cell 60 pt high whose next line starts at
      // 24 still needs 36. A finished cell needs only its padding, which is counted afresh for
      // each piece of the row.
      if (from[i] < laid[i].lines.size()) text = laid[i].height - laid[i].lines[from[i]].top;
      h = std::max(h, mm(row[i].padding.top) + text + mm(row[i].padding.bottom));
    }
    return h;
  }

  // Draws the lines from[i] up to (excluding) to[i] of each cell (to == nullptr: all), and
  // the grid of a fragment `h` high. `continued`: the row began on an earlier page (no
  // top line); `cut`: it goes on to the next page (no bottom line).
  void draw_fragment(const Table& t, const std::vector<Cell>& row, const std::vector<Laid>& laid,
                     const std::vector<double>& widths, double x, double y, double h,
                     const std::vector<std::size_t>& from, const std::vector<std::size_t>* to, bool continued,
                     bool cut) {
    double cx = x;
    for (std::size_t i = 0; i < laid.size(); ++i) {
      std::size_t first = from[i];
      std::size_t last = to ? (*to)[i] : laid[i].lines.size();
      // A cell that ended on an earlier page has no text left, yet its frame and column lines are
      // still drawn with this piece.
      if (first < laid[i].lines.size()) {
        // Brings the first line of this piece up to the cell's top padding, however far down its
        // paragraph it lies.
        double shift = laid[i].lines[first].top;
        draw_lines(c_, row[i].para, laid[i], cx + mm(row[i].padding.left), y + mm(row[i].padding.top), first, last,
                   shift);
      }
      if (row[i].framed) c_.rect(cx, y, widths[i], h);
      cx += widths[i];
    }
    if (!t.grid) return;
    double right = x + std::accumulate(widths.begin(), widths.end(), 0.0);
    if (!continued) c_.line(x, y, right, y);
    if (!cut) c_.line(x, y + h, right, y + h);
    cx = x;
    // The left edge is drawn here and then the right edge of each column, so neighbouring columns
    // share a single line.
    c_.line(cx, y, cx, y + h);
    for (double w : widths) {
      cx += w;
      c_.line(cx, y, cx, y + h);
    }
  }

  // Places the rows one after another and splits a row that does not fit. from[i] is the first
  // undrawn line of cell i. Each pass of the inner loop finishes the row, moves to a new page, or
  // draws at least one further line of each unfinished cell, so the loop comes to an end.
  void flow_table(const Table& t) {
    auto widths = column_widths(t, width_);
    for (const auto& row : t.rows) {
      std::vector<Laid> laid = lay_row(row, widths);
      std::vector<std::size_t> from(laid.size(), 0);
      bool continued = false;
      while (true) {
        // Includes top and bottom padding, so a row counts as fitting only when its closing
        // padding fits too.
        double need = rest_height(laid, row, from);
        double avail = bottom_ - y_;
        if (need <= avail + 1e-6) {
          draw_fragment(t, row, laid, widths, left_, y_, need, from, nullptr, continued, false);
          y_ += need;
          break;
        }
        // How many further lines of each cell fit above the page bottom.
        std::vector<std::size_t> to(from);
        bool first_fits = false;
        bool any_left = false;
        for (std::size_t i = 0; i < laid.size(); ++i) {
          const auto& lines = laid[i].lines;
          if (from[i] >= lines.size()) continue;
          any_left = true;
          double base = lines[from[i]].top;
          // Only the top padding counts for a piece that goes on. With 50 pt left, a padding of
          // 5.7 and lines of 13 pt, three lines end at 44.7 and fit; a fourth would end at 57.7.
          double pad = mm(row[i].padding.top);
          while (to[i] < lines.size() && pad + lines[to[i]].bottom - base <= avail + 1e-6) ++to[i];
          if (to[i] > from[i]) first_fits = true;
        }
        if (!any_left) {
          // Only the bottom padding is left: close the row at the page bottom rather than
          // carry an empty piece over.
          draw_fragment(t, row, laid, widths, left_, y_, std::max(0.0, avail), from, nullptr, continued, false);
          y_ = bottom_;
          break;
        }
        bool all_first = true;
        // One unfinished cell without room for its next line is enough to hold back the split, so
        // the cells of a row go on together. Cells that are already finished do not count.
        for (std::size_t i = 0; i < laid.size(); ++i)
          if (from[i] < laid[i].lines.size() && to[i] == from[i]) all_first = false;
        if (!first_fits || !all_first) {
          if (!page_empty()) {
            // Not even the first line of every cell fits here: the rest moves on whole,
            // and a row not yet begun keeps its top line.
            new_page();
            continue;
          }
          // A fresh page that cannot hold one line of every cell: draw one line each anyway.
          for (std::size_t i = 0; i < laid.size(); ++i)
            if (from[i] < laid[i].lines.size() && to[i] == from[i]) to[i] = from[i] + 1;
        }
        // The piece takes all the height that is left, so the column lines run down to the bottom
        // margin.
        draw_fragment(t, row, laid, widths, left_, y_, avail, from, &to, continued, true);
        // The next piece starts at the lines just past those drawn. Marking it as continued leaves
        // out its top line on the new page.
        from = to;
        continued = true;
        new_page();
      }
    }
  }

  const Document& doc_;
  Canvas& c_;
  double page_w_ = 0, page_h_ = 0, left_ = 0, width_ = 0, bottom_ = 0, top_ = 0, y_ = 0, line_h_ = 0;
  unsigned page_ = 0;
};

Document::Document(PageSetup setup) : setup_(std::move(setup)) {
  // Each document has a font map and context of its own, which are not shared with another
  // document's thread.
  font_map_ = new_font_map();
  context_ = pango_font_map_create_context(font_map_);
  // At 72 units to the inch, one layout unit is one point, the unit of a cairo PDF surface.
  pango_cairo_context_set_resolution(context_, 72);
  cairo_font_options_t* opts = cairo_font_options_create();
  // Hinting fits glyphs to a pixel grid, which a PDF does not have. Without it, widths stay
  // unrounded and line breaks do not depend on a screen.
  cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_NONE);
  pango_cairo_context_set_font_options(context_, opts);
  cairo_font_options_destroy(opts);
  // Keeps fractional glyph positions, in line with the unhinted metrics above.
  pango_context_set_round_glyph_positions(context_, FALSE);
}

Document::~Document() {
  // The context was made from the font map, so it is released first.
  if (context_) g_object_unref(context_);
  if (font_map_) g_object_unref(font_map_);
}

unsigned Document::render(Canvas& canvas) const {
  // All cursor and page state lives in this local object, so the document itself is left unchanged
  // and another render starts again at page 1.
  Renderer r(*this, canvas);
  return r.run();
}

double Document::measure(const Paragraph& p, double width) const {
  // Uses the document's line spacing, so the result matches the height the paragraph takes when
  // rendered at this width.
  return lay_out(context_, p, width, setup_.line_spacing).height;
}

// The other recording calls add to the last page, so this must come before them.
void RecordingCanvas::begin_page(double width, double height) { pages_.push_back({width, height, {}, {}, {}}); }

// Splits a wrapped line back into its styled runs by intersecting byte ranges. With runs "Ad: "
// (bytes 0 to 4) and "Ali Can" (4 to 11), a line covering bytes 0 to 7 is recorded as "Ad: " and
// "Ali", each with its own style.
void RecordingCanvas::text_line(PangoLayoutLine* line, double x, double baseline, const Paragraph& para) {
  std::string text = joined_text(para);
  auto line_start = static_cast<std::size_t>(line->start_index);
  auto line_end = line_start + static_cast<std::size_t>(line->length);
  std::size_t run_start = 0;
  for (const auto& r : para.runs) {
    // Counted on the repaired text, because the line's offsets refer to that and not to the stored
    // bytes.
    std::size_t run_end = run_start + valid_utf8(r.text).size();
    std::size_t a = std::max(run_start, line_start), b = std::min(run_end, line_end);
    if (a < b) {
      int px = 0;
      // Gives the left offset of this piece inside the line, in Pango units, so pieces after the
      // first get their own x.
      pango_layout_line_index_to_x(line, static_cast<int>(a), FALSE, &px);
      pages_.back().texts.push_back(
          {text.substr(a, b - a), x + px / kScale, baseline, r.style.size, r.style.bold, r.style.color});
    }
    run_start = run_end;
  }
}

void RecordingCanvas::line(double x1, double y1, double x2, double y2) { pages_.back().lines.push_back({x1, y1, x2, y2}); }

void RecordingCanvas::rect(double x, double y, double w, double h) { pages_.back().rects.push_back({x, y, w, h}); }

namespace {

// Draws on a surface that it borrows: the canvas destroys only its cairo context, and the caller
// finishes and destroys the surface.
class CairoCanvas : public Canvas {
 public:
  explicit CairoCanvas(cairo_surface_t* surface) : surface_(surface), cr_(cairo_create(surface)) {}
  ~CairoCanvas() override { cairo_destroy(cr_); }
  void begin_page(double width, double height) override {
    // Sends out the previous page, of which the first call has none. It must precede the size
    // change, since cairo expects the size to be set before anything is drawn on a page.
    if (pages_++ > 0) cairo_show_page(cr_);
    cairo_pdf_surface_set_size(surface_, width, height);
    cairo_set_line_width(cr_, kLineWidth);
  }
  void text_line(PangoLayoutLine* line, double x, double baseline, const Paragraph&) override {
    // Black is the default for text; runs with a colour attribute override it while Pango draws
    // the line.
    cairo_set_source_rgb(cr_, 0, 0, 0);
    cairo_move_to(cr_, x, baseline);
    pango_cairo_show_layout_line(cr_, line);
  }
  void line(double x1, double y1, double x2, double y2) override {
    cairo_set_source_rgb(cr_, 0, 0, 0);
    cairo_move_to(cr_, x1, y1);
    cairo_line_to(cr_, x2, y2);
    cairo_stroke(cr_);
  }
  void rect(double x, double y, double w, double h) override {
    cairo_set_source_rgb(cr_, 0, 0, 0);
    cairo_rectangle(cr_, x, y, w, h);
    cairo_stroke(cr_);
  }
  // Sends out the last page, which no later begin_page will do: three pages take two calls there
  // and one here.
  void finish() override { cairo_show_page(cr_); }
  cairo_status_t status() const { return cairo_status(cr_); }

 private:
  cairo_surface_t* surface_;
  cairo_t* cr_;
  unsigned pages_ = 0;
};

// Carries the descriptor into cairo's write callback and the system's error number back out; 0
// means no error.
struct Sink {
  int fd;
  int error = 0;
};

// Called by cairo with each block of finished PDF data. It writes the whole block, going on after
// partial writes and interruptions, because cairo does not offer the rest again.
cairo_status_t write_out(void* closure, const unsigned char* data, unsigned int length) {
  auto* s = static_cast<Sink*>(closure);
  while (length > 0) {
    ssize_t n = ::write(s->fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // cairo passes on only a general write error, so the real cause is kept here for the
      // message. A write that takes nothing is reported as a full disk.
      s->error = n < 0 ? errno : ENOSPC;
      return CAIRO_STATUS_WRITE_ERROR;
    }
    data += n;
    length -= static_cast<unsigned int>(n);
  }
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

void Document::render_to_file(const std::string& dest) const {
  support::with_context("PDF kaydedilemedi: " + dest, [&] {
    // If anything below throws, this object's destructor removes the temporary file and the
    // destination keeps its old content.
    OutputFile out(dest);
    Sink sink{out.open()};
    cairo_surface_t* surface =
        cairo_pdf_surface_create_for_stream(write_out, &sink, mm(setup_.width_mm), mm(setup_.height_mm));
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, valid_utf8(setup_.title).c_str());
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATOR, "Vellano");
    cairo_status_t status;
    {
      CairoCanvas canvas(surface);
      render(canvas);
      // Read inside the block, because the cairo context ends with the canvas and has to be gone
      // before the surface is finished.
      status = canvas.status();
    }
    // Finishing writes the rest of the PDF through write_out, so the sink must still be alive and
    // errors can be judged only after this.
    cairo_surface_finish(surface);
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    // Tested before cairo's status because it names the system's reason, such as a full disk,
    // where cairo would report only a write error.
    if (sink.error != 0) throw support::Error(std::strerror(sink.error));
    if (status != CAIRO_STATUS_SUCCESS) throw support::Error(cairo_status_to_string(status));
    // Comes last: the descriptor then holds the complete PDF, ready to be flushed and renamed.
    out.commit();
  });
}

}  // namespace vellano::reports::pdf
