// The two faces of every PDF report, DejaVu Sans Book and Bold, compiled into the program.
//
// Each face is copied once per process into a memory file (memfd), and every document
// gets a Pango font map of its own over a private fontconfig configuration that holds
// only those two files: Pango contexts and layouts are not thread-safe, and a report may
// render on one pool thread while another renders on the next. Nothing depends on the
// fonts installed on the machine.
#pragma once

#include <pango/pango.h>

#include <cstddef>
#include <string_view>

namespace vellano::reports::pdf {

// The family name every report style asks for.
inline constexpr const char* kFontFamily = "DejaVu Sans";

// The compiled-in font files.
std::string_view book_font_data();
std::string_view bold_font_data();

// A new font map (one reference, for the caller) that knows only the two faces.
// Throws support::Error "PDF yazı tipi yüklenemedi" (Book) or "PDF kalın yazı tipi
// yüklenemedi" (Bold) over the reason. Any thread.
PangoFontMap* new_font_map();

#ifdef VELLANO_TEST_BUILD
namespace testing {
// Points the next font maps at a memory file that does not exist for that face (Book or
// Bold), so fontconfig's real refusal is seen; none restores both.
enum class BrokenFace { none, book, bold };
void break_face(BrokenFace face);
}  // namespace testing
#endif

}  // namespace vellano::reports::pdf
