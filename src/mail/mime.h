// Reading received mail: raw bytes into a GMime message, and the text helpers that make
// whatever a mail holds safe to store and show.
//
// Everything here is free of shared state (GMime is set up once, on first use) and may run
// on any thread; no function touches the database.
#pragma once

#include <gmime/gmime.h>

#include <memory>
#include <string>
#include <string_view>

namespace vellano::mail::mime {

struct MessageUnref {
  void operator()(GMimeMessage* m) const {
    if (m) g_object_unref(m);
  }
};
using Message = std::unique_ptr<GMimeMessage, MessageUnref>;

// Sets GMime up (g_mime_init), once per process; every function here calls it.
void ensure_init();

// The message the bytes hold, or nullptr when they hold none (GMime found no headers).
// Never throws.
Message parse_message(std::string_view bytes);

// The JSON writer refuses invalid UTF-8, so every text read from a mail passes through
// support::valid_utf8 (support/utf8.h).

// The decoded body of one leaf part: transfer encoding undone, the declared charset
// (if any and known) converted to UTF-8, then support::valid_utf8. Empty when the part has
// no content.
std::string decoded_part_text(GMimePart* part);

}  // namespace vellano::mail::mime
