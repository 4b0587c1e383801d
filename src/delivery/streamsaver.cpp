/*
 * Hands out the embedded StreamSaver files by exact name, as views into the program's own data:
 * nothing is copied, and a body stays valid as long as the program runs.
 */
#include "delivery/streamsaver.h"

// Written by cmake/streamsaver_tool.py into the generated streamsaver.S.
extern "C" {
// Declared as arrays, not pointers, so that each name yields the address of its bytes.
extern const char vellano_streamsaver_js[];
extern const char vellano_streamsaver_js_end[];
extern const char vellano_streamsaver_mitm[];
extern const char vellano_streamsaver_mitm_end[];
extern const char vellano_streamsaver_sw[];
extern const char vellano_streamsaver_sw_end[];
}

namespace vellano::delivery {

namespace {

// The length is the distance between the two labels; no terminating NUL is needed.
std::string_view span(const char* begin, const char* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace

std::optional<StaticFile> streamsaver_file(std::string_view name) {
  constexpr std::string_view kScript = "text/javascript; charset=utf-8";
  if (name == "StreamSaver.js") return StaticFile{span(vellano_streamsaver_js, vellano_streamsaver_js_end), kScript};
  if (name == "sw.js") return StaticFile{span(vellano_streamsaver_sw, vellano_streamsaver_sw_end), kScript};
  if (name == "mitm.html")
    return StaticFile{span(vellano_streamsaver_mitm, vellano_streamsaver_mitm_end), "text/html; charset=utf-8"};
  return std::nullopt;
}

}  // namespace vellano::delivery
