/*
 * Supplies Pango font maps that see only the two embedded faces. The font bytes are written once
 * into memory files, whose descriptors are then shared by every font map. new_font_map builds a
 * fresh fontconfig configuration for each call, adds both faces by path and hands the
 * configuration to the map. A failure is thrown with the name of the face over the underlying
 * reason.
 */
#include "reports/pdf/fonts.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "support/error.h"

extern "C" {
// Each pair marks the first byte of an embedded font and the position just past its last, so the
// length is the difference of the two addresses.
extern const char vellano_font_book[];
extern const char vellano_font_book_end[];
extern const char vellano_font_bold[];
extern const char vellano_font_bold_end[];
}

namespace vellano::reports::pdf {
namespace {

// A memory file holding `data`, kept open for the life of the process; -1 and errno on
// failure.
int memory_file(const char* name, std::string_view data) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t done = 0;
  // write() may take only part of the data, so the loop goes on from what was accepted and retries
  // when a signal interrupts it.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      // close() may change errno, and the caller builds its message from it.
      errno = err;
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

struct FontFile {
  int fd = -1;
  std::string reason;
};

// The statics are filled once, on first use, even when several threads arrive together. A failure
// is remembered too: later calls get the same reason without another try. The descriptors stay
// open because the paths given to fontconfig lead through them.
const FontFile& font_file(bool bold) {
  static const FontFile book = [] {
    FontFile f;
    f.fd = memory_file("vellano-font-book", book_font_data());
    if (f.fd < 0) f.reason = std::strerror(errno);
    return f;
  }();
  static const FontFile heavy = [] {
    FontFile f;
    f.fd = memory_file("vellano-font-bold", bold_font_data());
    if (f.fd < 0) f.reason = std::strerror(errno);
    return f;
  }();
  return bold ? heavy : book;
}

#ifdef VELLANO_TEST_BUILD
std::atomic<int> g_broken{0};
#endif

void add_face(FcConfig* cfg, bool bold) {
  const char* context = bold ? "PDF kalın yazı tipi yüklenemedi" : "PDF yazı tipi yüklenemedi";
  const FontFile& f = font_file(bold);
  if (f.fd < 0) throw support::Error::wrap(context, support::Error(f.reason));
  // fontconfig takes file names, not descriptors; this path opens the memory file by name within
  // this process.
  std::string path = "/proc/self/fd/" + std::to_string(f.fd);
#ifdef VELLANO_TEST_BUILD
  if (g_broken.load() == (bold ? 2 : 1)) path = "/proc/self/fd/-1";
#endif
  if (!FcConfigAppFontAddFile(cfg, reinterpret_cast<const FcChar8*>(path.c_str())))
    throw support::Error::wrap(context, support::Error("fontconfig yazı tipini okuyamadı"));
}

}  // namespace

std::string_view book_font_data() {
  return {vellano_font_book, static_cast<std::size_t>(vellano_font_book_end - vellano_font_book)};
}

std::string_view bold_font_data() {
  return {vellano_font_bold, static_cast<std::size_t>(vellano_font_bold_end - vellano_font_bold)};
}

PangoFontMap* new_font_map() {
  // A newly created configuration holds no fonts, and the machine's own font setup is not loaded
  // into it.
  FcConfig* cfg = FcConfigCreate();
  if (!cfg) throw support::Error::wrap("PDF yazı tipi yüklenemedi", support::Error("fontconfig başlatılamadı"));
  try {
    add_face(cfg, false);
    add_face(cfg, true);
  } catch (...) {
    // The configuration is a plain C object without a destructor, so it must be released by hand
    // before the error goes on.
    FcConfigDestroy(cfg);
    throw;
  }
  // The FreeType kind is asked for by name because only a fontconfig-based map accepts the cast
  // and the configuration set below.
  PangoFontMap* map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
  if (!map) {
    FcConfigDestroy(cfg);
    throw support::Error::wrap("PDF yazı tipi yüklenemedi", support::Error("Pango yazı tipi haritası kurulamadı"));
  }
  // The font map takes its own reference to the configuration.
  pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), cfg);
  // Drops this function's reference; the configuration then lives as long as the map does.
  FcConfigDestroy(cfg);
  return map;
}

#ifdef VELLANO_TEST_BUILD
namespace testing {
void break_face(BrokenFace face) {
  g_broken = face == BrokenFace::book ? 1 : face == BrokenFace::bold ? 2 : 0;
}
}  // namespace testing
#endif

}  // namespace vellano::reports::pdf
