/*
 * Turns raw mail bytes into a GMime message and a leaf part into UTF-8 text. GMime and GLib
 * objects are released by hand or through unique_ptr deleters, and text whose conversion fails
 * still goes through the final UTF-8 pass.
 */
#include "mail/mime.h"


#include <mutex>

#include "support/ascii.h"
#include "support/utf8.h"

namespace vellano::mail::mime {

namespace {

template <typename T>
struct GUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};

// A part declared with one of these names, or with an empty one, skips the conversion: ASCII is
// already UTF-8.
bool is_utf8_name(std::string_view charset) {
  const std::string c = support::ascii_lower(charset);
  return c.empty() || c == "utf-8" || c == "utf8" || c == "us-ascii" || c == "ascii";
}

}  // namespace

void ensure_init() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

Message parse_message(std::string_view bytes) {
  ensure_init();
  std::unique_ptr<GMimeStream, GUnref<GMimeStream>> stream(
      g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  // Declared after the stream, so the parser is released first.
  std::unique_ptr<GMimeParser, GUnref<GMimeParser>> parser(g_mime_parser_new_with_stream(stream.get()));
  return Message(g_mime_parser_construct_message(parser.get(), nullptr));
}

std::string decoded_part_text(GMimePart* part) {
  ensure_init();
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return {};
  std::unique_ptr<GMimeStream, GUnref<GMimeStream>> out(g_mime_stream_mem_new());
  // Writing through the wrapper undoes the transfer encoding; a negative result means failure and
  // gives an empty text.
  if (g_mime_data_wrapper_write_to_stream(content, out.get()) < 0) return {};
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  std::string raw(reinterpret_cast<const char*>(bytes->data), bytes->len);
  const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
  if (charset && !is_utf8_name(charset)) {
    const char* iconv_name = g_mime_charset_iconv_name(charset);
    gsize written = 0;
    GError* err = nullptr;
    gchar* converted = g_convert_with_fallback(raw.data(), static_cast<gssize>(raw.size()), "UTF-8", iconv_name,
                                               "\xEF\xBF\xBD", nullptr, &written, &err);
    // On failure the result is null and raw keeps its unconverted bytes.
    if (converted) {
      // The length comes from written, so a NUL inside the text does not cut it short.
      raw.assign(converted, written);
      g_free(converted);
    }
    if (err) g_error_free(err);
  }
  return support::valid_utf8(raw);
}

}  // namespace vellano::mail::mime
