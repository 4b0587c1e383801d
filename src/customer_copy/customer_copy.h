// Customer texts by workspace preset: the value from which every text a customer reads
// is made. This part holds the preset, its labels and the naming of a job; the page,
// mail and conversation texts build on it.
//
// Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "branding/presets.h"
#include "db/models.h"

namespace vellano::customer_copy {

struct CustomerCopy {
  // One of the six preset identifiers ("wedding" for anything unknown).
  std::string preset;
  branding::PresetLabels labels;

  bool is_wedding() const { return preset == "wedding"; }

  // The job's name in customer texts: for "wedding" the couple ("Ayşe & Can"), one of
  // them, or the venue; for other presets the customer and the venue (or the second
  // contact) joined by " — ", or whichever is there; the singular noun when nothing is.
  // Names and venue are trimmed; missing names count as empty.
  std::string project_display_name(const db::models::Wedding& job) const;

  // The job's date and venue for a page's second line ("2025-06-14 · Venue"), the venue
  // left out when empty or equal to the display name; the empty text without either.
  std::string delivery_page_subtitle(const db::models::Wedding& job) const;
  // "{} fotoğraf · {} video" (wedding always); other presets "{} dosya" without videos,
  // "{} video dosyası" without photos.
  std::string delivery_media_stats_line(std::int64_t photos, std::int64_t videos) const;

  // Download page and verification form texts.
  std::string delivery_landing_title() const;
  std::string delivery_landing_download_label() const;
  // Mark-up: the display name is HTML-escaped here, the rest is fixed mark-up.
  std::string delivery_ready_body_html(const std::string& display_name, std::int64_t photos,
                                       std::int64_t videos) const;
  std::string verify_phone_hint() const;

  // The lower-case job noun ("düğün", "çekim", "proje", "ilan").
  std::string job_noun() const;
};

// The texts for a preset text as stored in the settings.
CustomerCopy customer_copy(std::string_view preset);

// The text with its first character upper-cased by Turkish rules ("i" → "İ", "ı" → "I");
// the rest unchanged, the empty text empty.
std::string capitalize(std::string_view text);

// HTML text escaping: "&" first, then "<", ">" and the double quotation mark; the
// apostrophe stays. Pure.
std::string html_escape(std::string_view text);

}  // namespace vellano::customer_copy
