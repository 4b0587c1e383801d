#include "customer_copy/customer_copy.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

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

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string CustomerCopy::job_noun() const { return turkish::lowercase(labels.singular); }

std::string CustomerCopy::delivery_page_subtitle(const db::models::Wedding& job) const {
  const std::string date(turkish::trim_unicode_space(job.date));
  const std::string venue(turkish::trim_unicode_space(job.venue));
  const std::string name = project_display_name(job);
  const bool show_venue = !venue.empty() && venue != name;
  if (!date.empty()) return show_venue ? date + " \u00b7 " + venue : date;
  return show_venue ? venue : std::string();
}

std::string CustomerCopy::delivery_media_stats_line(std::int64_t photos, std::int64_t videos) const {
  if (!is_wedding()) {
    if (videos <= 0) return fmt::format("{} dosya", photos);
    if (photos <= 0) return fmt::format("{} video dosyası", videos);
  }
  return fmt::format("{} fotoğraf \u00b7 {} video", photos, videos);
}

std::string CustomerCopy::delivery_landing_title() const {
  if (is_wedding()) return "Düğün Fotoğraflarınız Hazır";
  return fmt::format("{} Dosyalarınız Hazır", labels.singular);
}

std::string CustomerCopy::delivery_landing_download_label() const {
  return is_wedding() ? "Fotoğrafları İndir (ZIP)" : "Dosyaları İndir (ZIP)";
}

std::string CustomerCopy::delivery_ready_body_html(const std::string& display_name, std::int64_t photos,
                                                   std::int64_t videos) const {
  const std::string stats = html_escape(delivery_media_stats_line(photos, videos));
  if (is_wedding()) return fmt::format("<strong>{}</strong> düğününüze ait<br/>{} hazır.", html_escape(display_name), stats);
  return fmt::format("<strong>{}</strong> {} kaydınıza ait<br/>{} hazır.", html_escape(display_name), job_noun(), stats);
}

std::string CustomerCopy::verify_phone_hint() const {
  if (is_wedding()) return "Numaranız düğün kaydınıza kaydedilir; ileride WhatsApp ile de ulaşabilirsiniz.";
  return fmt::format("Numaranız {} kaydınıza kaydedilir; ileride WhatsApp ile de ulaşabilirsiniz.", job_noun());
}

}  // namespace vellano::customer_copy
