// The customer pages put data from the database (names, venues, studio name, file names)
// into HTML. Oracle: whatever the data holds, the page has exactly the markup it has for
// plain data — the number of "<" is that of a page built with "x" in the same places.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "customer_copy/customer_copy.h"
#include "delivery/pages.h"
#include "scanner/records.h"

namespace delivery = vellano::delivery;

namespace {

std::size_t count_lt(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) n += (c == '<');
  return n;
}

delivery::CustomerPageInput page_input(const std::string& v, bool ready) {
  delivery::CustomerPageInput in;
  in.preset = "wedding";
  in.display_name = v;
  in.subtitle = v;
  in.photo_count = 3;
  in.video_count = 1;
  in.download_url = "https://example.com/indir/" + v;
  in.studio_name = v;
  in.verified = true;
  in.size = 12345;
  in.ready = ready;
  in.token = v;
  in.download_filename = v + ".zip";
  return in;
}

std::vector<vellano::scanner::FileIndexEntry> files_named(const std::string& v) {
  vellano::scanner::FileIndexEntry f;
  f.id = v;
  f.wedding_id = v;
  f.full_path = "/photos/" + v + ".jpg";
  f.filename = v + ".jpg";
  f.extension = "jpg";
  f.size_bytes = 1000;
  f.file_type = "photo";
  return {f};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Line breaks in a text become <br>: markup of ours, not of the input's. The letters
  // around the text keep a blank-only input from hiding its element (blank texts are
  // left out of the page).
  std::string v = "a";
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != '\n' && data[i] != '\r') v.push_back(static_cast<char>(data[i]));
  }
  v += 'a';

  const std::string escaped = vellano::customer_copy::html_escape(v);
  // Every attribute of the pages is double-quoted, so a single quote needs no escape.
  if (escaped.find_first_of("<>\"") != std::string::npos) std::abort();
  const std::string js = delivery::script_json_string(v);
  if (js.find('<') != std::string::npos || js.find('>') != std::string::npos) std::abort();

  for (bool ready : {false, true}) {
    if (count_lt(delivery::delivery_customer_page_html(page_input(v, ready))) !=
        count_lt(delivery::delivery_customer_page_html(page_input("x", ready))))
      std::abort();
  }
  if (count_lt(delivery::verify_form_html(v, v, v, "wedding")) !=
      count_lt(delivery::verify_form_html("x", std::string("x"), std::string("x"), "wedding")))
    std::abort();
  if (count_lt(delivery::gallery_html(v, v, v, files_named(v), "wedding")) !=
      count_lt(delivery::gallery_html("x", "x", "x", files_named("x"), "wedding")))
    std::abort();
  return 0;
}
