// The workspace presets (the kind of business the studio runs), their vocabulary, and the
// folders in which the program's report files are looked for.
//
// Every answer is computed on demand from fixed tables and the platform's per-user
// folders; nothing is cached, created or written. All functions are free of shared state,
// never throw, and may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace vellano::branding {

// The six preset identifiers; normalize_preset returns only these.
inline constexpr std::string_view kPresetWedding = "wedding";
inline constexpr std::string_view kPresetPhoto = "photo";
inline constexpr std::string_view kPresetVideo = "video";
inline constexpr std::string_view kPresetArchitecture = "architecture";
inline constexpr std::string_view kPresetRealEstate = "real_estate";
inline constexpr std::string_view kPresetGeneric = "generic";

// The vocabulary of one preset. Every field points at a fixed text of the program, so the
// record can be copied freely and never dangles.
struct PresetLabels {
  std::string_view plural;             // list or sheet title, e.g. "Düğünler"
  std::string_view singular;           // one job, e.g. "Düğün"
  std::string_view ready_label;        // jobs ready to deliver
  std::string_view business_noun;      // lower case, for use inside a sentence
  std::string_view list_title;         // title of the job list
  std::string_view brand_name;         // display name of the business
  std::string_view column_label;       // job column heading in reports (= singular)
  std::string_view period_label;       // count of jobs in a report period
  std::string_view empty_period_text;  // a report period without jobs
  // Whose archive the customer is told to wait for, capitalised, in the genitive with the
  // second person possessive ("Düğün fotoğrafçınızın", "İşletmenizin"): a whole phrase,
  // since the possessive changes the noun's own ending.
  std::string_view owner_phrase;
  // The name of the contact file the program writes into a job folder ("contact.json" for
  // weddings, ".vellano.json" for every other preset); the reader accepts both.
  std::string_view contact_file;
};

// The canonical identifier of a preset text: trimmed of Unicode white space and compared
// exactly (with case) against the identifiers; anything else, the empty text included, is
// "wedding". The result points at static storage. Allocates nothing.
std::string_view normalize_preset(std::string_view raw);

// The vocabulary of the preset that normalize_preset gives for the raw text.
PresetLabels preset_labels(std::string_view raw);

// The report folders for the given Downloads folder and home folder: each known folder
// joined with "Vellano Raporlar", "Östrevane Raporlar" and "Ostrevane-Raporlar", first
// under `downloads`, then under home/"Downloads". Repeats are kept; nothing is checked on
// disk. Both unknown: the empty list.
std::vector<std::filesystem::path> report_download_roots(
    const std::optional<std::filesystem::path>& downloads,
    const std::optional<std::filesystem::path>& home);

// report_download_roots for this user: the XDG Downloads folder (platform/user_dirs.h)
// and the home folder. Queries no file metadata (it reads the user-dirs file only).
std::vector<std::filesystem::path> report_download_roots();

}  // namespace vellano::branding
