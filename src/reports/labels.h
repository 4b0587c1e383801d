// Turkish labels for the stored codes and the house formats of byte counts, times and
// dates, shared by every workbook and PDF report.
//
// Pure functions: no state, no database, no failure, any thread. Numbers go through fmt,
// so the process locale (tr_TR writes "1,5") never reaches a report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "branding/presets.h"
#include "delivery/records.h"
#include "wedding/records.h"


namespace vellano::reports {

// Label lookups compare the code byte for byte; an unknown code comes back unchanged.
std::string wedding_status_tr(std::string_view code);
std::string channel_tr(std::string_view code);
std::string audit_action_tr(std::string_view code);
// The event labels take the preset's vocabulary: "contact_json_saved" names the contact
// file that preset writes ("contact.json kaydedildi", ".vellano.json kaydedildi"). A
// change of preset empties the activity log, so every entry shown was written under it.
std::string activity_event_tr(std::string_view code, const branding::PresetLabels& labels);
// "photographer" is "Fotoğrafçı", "customer" "Müşteri", "system" "Sistem"; any other
// actor as stored.
std::string actor_tr(std::string_view actor);

// The delivery's state in words, decided from status and the e-mail fields (a sent
// delivery whose mail failed and never went out reads "ZIP hazır · e-posta bekliyor").
std::string delivery_status_tr(const delivery::Delivery& d);

// Base-1024 size with exactly one decimal (a point), unit chosen before rounding,
// "—" for 0 or less: 1,280 gives "1.2 KB", 1,048,575 gives "1024.0 KB".
std::string format_bytes_tr(std::int64_t n);

// A stored RFC 3339 time as "%d.%m.%Y %H:%M" in the offset written in the text (seconds
// and fractions dropped). Accepts "T", "t" or a blank between date and time, "Z"/"z" or
// ±hh:mm. Missing or blank: "—"; unreadable: the trimmed text.
std::string format_report_datetime(const std::optional<std::string>& text);

// Bride " & " groom when both names are set, else the one that is set, else the venue.
// A name that is empty after trimming counts as not set.
std::string wedding_display_label(const wedding::Wedding& w);

// `text` with every invalid UTF-8 byte replaced by U+FFFD (support::valid_utf8, one
// replacement per byte). Writers copy bytes as they are and a single stray byte makes a
// workbook unreadable.
std::string valid_utf8(std::string_view text);

// Number of code points of valid UTF-8 text.
std::size_t code_points(std::string_view text);

}  // namespace vellano::reports

namespace vellano::reports::pdf {

// "%Y-%m-%d" (the whole text) as "%d.%m.%Y"; any other text unchanged.
std::string format_display_date(std::string_view text);

// At most n code points: a longer text keeps its first n − 1 followed by "…". Never cuts
// inside a character.
std::string truncate_chars(std::string_view text, std::size_t n);

}  // namespace vellano::reports::pdf
