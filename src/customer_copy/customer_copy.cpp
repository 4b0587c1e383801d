#include "customer_copy/customer_copy.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "turkish/text.h"

namespace vellano::customer_copy {

namespace {

constexpr const char* kDash = " \u2014 ";

std::string trimmed(const std::optional<std::string>& s) {
  return s ? std::string(turkish::trim_unicode_space(*s)) : std::string();
}

}  // namespace

CustomerCopy customer_copy(std::string_view preset) {
  CustomerCopy c;
  c.preset = std::string(branding::normalize_preset(preset));
  c.labels = branding::preset_labels(c.preset);
  return c;
}

std::string capitalize(std::string_view text) {
  if (text.empty()) return std::string();
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(p, i, n, c);
  if (c < 0) return std::string(text);
  std::string first;
  icu::UnicodeString(c).toUpper(icu::Locale("tr")).toUTF8String(first);
  return first + std::string(text.substr(static_cast<std::size_t>(i)));
}

std::string CustomerCopy::project_display_name(const db::models::Wedding& job) const {
  const std::string bride = trimmed(job.bride_name);
  const std::string groom = trimmed(job.groom_name);
  const std::string venue(turkish::trim_unicode_space(job.venue));
  if (is_wedding()) {
    if (!bride.empty() && !groom.empty()) return bride + " & " + groom;
    if (!bride.empty()) return bride;
    if (!groom.empty()) return groom;
    if (!venue.empty()) return venue;
  } else {
    if (!bride.empty() && !venue.empty()) return bride + kDash + venue;
    if (!bride.empty() && !groom.empty()) return bride + kDash + groom;
    if (!bride.empty()) return bride;
    if (!venue.empty()) return venue;
    if (!groom.empty()) return groom;
  }
  return std::string(labels.singular);
}

}  // namespace vellano::customer_copy
