// A received mail, as raw bytes: parsing (MIME, From, Message-ID, the thread an answer
// carries), the text the engine is given and the filter's address rules. Every text that
// comes out must be valid UTF-8 (it is stored and sent to the window as JSON) and within
// the engine's cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mail/filter.h"
#include "mail/intake.h"
#include "mail/mime.h"
#include "mail/reply_thread.h"
#include "support/utf8.h"

namespace mail = vellano::mail;

namespace {

void require_utf8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
  } catch (const nlohmann::json::exception&) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  require_utf8(vellano::support::valid_utf8(raw));

  auto message = mail::mime::parse_message(raw);
  if (!message) return 0;
  const auto incoming = mail::intake::read_mail(message.get(), raw);
  require_utf8(incoming.sender);
  require_utf8(incoming.key);
  require_utf8(incoming.text);
  if (incoming.text.size() > mail::intake::kMaxTextBytes) std::abort();
  // The thread an answer carries holds only printable ASCII ids: nothing from the mail can
  // add a header to the answer.
  for (const std::string* v : {&incoming.thread.in_reply_to, &incoming.thread.references}) {
    for (char c : *v)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) std::abort();
    if (mail::reply_thread::checked(incoming.thread) != incoming.thread) std::abort();
  }

  auto* object = GMIME_OBJECT(message.get());
  for (const char* name : {"From", "Auto-Submitted", "Precedence", "X-Autoreply", "List-Id", "Subject"}) {
    (void)mail::filter::header_value(object, name);
  }
  const std::string body = mail::filter::extract_text_part(object);
  require_utf8(body);
  const std::string unquoted = mail::filter::strip_email_quotes(body);
  if (unquoted.size() > body.size()) std::abort();
  (void)mail::filter::is_blocked_email_address(incoming.sender);
  (void)mail::intake::cut_utf8(std::string(raw), size / 2);
  return 0;
}
