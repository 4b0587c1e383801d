// Customer texts by workspace preset: the value from which every text a customer reads
// is made. This part holds the preset, its labels and the naming of a job; the page,
// mail and conversation texts build on it.
//
// Plain values and pure functions; any thread.
#pragma once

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
};

// The texts for a preset text as stored in the settings.
CustomerCopy customer_copy(std::string_view preset);

// The text with its first character upper-cased by Turkish rules ("i" → "İ", "ı" → "I");
// the rest unchanged, the empty text empty.
std::string capitalize(std::string_view text);

}  // namespace vellano::customer_copy
