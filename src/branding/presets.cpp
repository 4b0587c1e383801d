/*
 * Turns a raw preset text into one of six fixed label tables and builds the list of folders where
 * reports may lie. The text passes through normalize_preset first, so the table choice compares
 * known identifiers only and unknown text ends in the wedding table. The folder list is plain path
 * joining: the overload without arguments asks the platform for the user's folders and hands them
 * to the other one.
 */
#include "branding/presets.h"

#include <array>

#include "platform/user_dirs.h"
#include "turkish/text.h"

namespace vellano::branding {
namespace {

namespace fs = std::filesystem;

// The fields are filled by position, in the order PresetLabels declares them. All of them are
// string views, so two swapped texts would still compile.
constexpr PresetLabels kWedding{
    "Düğünler",        "Düğün",           "Teslime hazır düğün",
    "düğün fotoğrafçısı", "Düğün Listesi", "Vellano Stüdyosu",
    "Düğün",           "Dönemdeki düğün", "Bu dönemde düğün kaydı bulunmuyor.",
    "Düğün fotoğrafçınızın",
    "contact.json",
};
constexpr PresetLabels kPhoto{
    "Çekimler",        "Çekim",           "Teslime hazır çekim",
    "fotoğraf stüdyosu", "Çekim Listesi", "Vellano Stüdyosu",
    "Çekim",           "Dönemdeki çekim", "Bu dönemde çekim kaydı bulunmuyor.",
    "Fotoğraf stüdyonuzun",
    ".vellano.json",
};
constexpr PresetLabels kVideo{
    "Projeler",        "Proje",           "Teslime hazır proje",
    "video prodüksiyon stüdyosu", "Proje Listesi", "Vellano Stüdyosu",
    "Proje",           "Dönemdeki proje", "Bu dönemde proje kaydı bulunmuyor.",
    "Video prodüksiyon stüdyonuzun",
    ".vellano.json",
};
constexpr PresetLabels kArchitecture{
    "Projeler",        "Proje",           "Teslime hazır proje",
    "mimari görselleştirme stüdyosu", "Proje Listesi", "Vellano Stüdyosu",
    "Proje",           "Dönemdeki proje", "Bu dönemde proje kaydı bulunmuyor.",
    "Mimari görselleştirme stüdyonuzun",
    ".vellano.json",
};
constexpr PresetLabels kRealEstate{
    "İlanlar",         "İlan",            "Teslime hazır ilan",
    "emlak medya işletmesi", "İlan Listesi", "Vellano İşletmesi",
    "İlan",            "Dönemdeki ilan",  "Bu dönemde ilan kaydı bulunmuyor.",
    "Emlak medya işletmenizin",
    ".vellano.json",
};
constexpr PresetLabels kGeneric{
    "Projeler",        "Proje",           "Teslime hazır proje",
    "işletme",         "Proje Listesi",   "Vellano İşletmesi",
    "Proje",           "Dönemdeki proje", "Bu dönemde proje kaydı bulunmuyor.",
    "İşletmenizin",
    ".vellano.json",
};

constexpr std::array<std::string_view, 3> kReportFolderNames{
    "Vellano Raporlar", "Östrevane Raporlar", "Ostrevane-Raporlar"};

}  // namespace

std::string_view normalize_preset(std::string_view raw) {
  const std::string_view t = turkish::trim_unicode_space(raw);
  // "wedding" is not in this list because the fallback below returns it anyway.
  for (std::string_view id :
       {kPresetVideo, kPresetPhoto, kPresetArchitecture, kPresetRealEstate, kPresetGeneric}) {
    // Returns the constant and not `t`, which points into the caller's text and could dangle. For
    // example, " photo " gives "photo", while "Photo" matches nothing and gives "wedding".
    if (t == id) return id;
  }
  return kPresetWedding;
}

PresetLabels preset_labels(std::string_view raw) {
  const std::string_view id = normalize_preset(raw);
  if (id == kPresetPhoto) return kPhoto;
  if (id == kPresetVideo) return kVideo;
  if (id == kPresetArchitecture) return kArchitecture;
  if (id == kPresetRealEstate) return kRealEstate;
  if (id == kPresetGeneric) return kGeneric;
  return kWedding;
}

std::vector<fs::path> report_download_roots(const std::optional<fs::path>& downloads,
                                            const std::optional<fs::path>& home) {
  std::vector<fs::path> roots;
  // With both folders known the list has six entries, three from each; when `downloads` is itself
  // home/"Downloads", the last three repeat the first three.
  if (downloads) {
    for (std::string_view name : kReportFolderNames) roots.push_back(*downloads / fs::path(std::string(name)));
  }
  if (home) {
    for (std::string_view name : kReportFolderNames) {
      roots.push_back(*home / "Downloads" / fs::path(std::string(name)));
    }
  }
  return roots;
}

std::vector<fs::path> report_download_roots() {
  return report_download_roots(platform::user_download_dir(), platform::home_dir());
}

}  // namespace vellano::branding
