/*
 * Decides from a file's name whether it is indexed and under which type, without opening the file.
 * The name is checked against the left-out names first, then its lower-cased extension is looked
 * up in fixed sets, and a name matching no class is kept only if the caller's flag allows it. That
 * flag can be had from indexes_other_files, and the preset it needs from stored_preset, which
 * alone here reads the database.
 */
#include "scanner/indexed_files.h"

#include <unordered_set>

#include "branding/presets.h"
#include "db/file_types.h"
#include "settings/store.h"
#include "support/ascii.h"
#include "support/log.h"
#include "support/utf8.h"
#include "turkish/text.h"

namespace vellano::scanner {

// The lookup is exact and expects no dot: "jpg" is a photo, while "JPG" or ".jpg" would fall
// through to the last return.
std::string_view classify_extension(std::string_view ext) {
  static const std::unordered_set<std::string_view> kPhotoExt{
      "jpg", "jpeg", "png", "heic", "heif", "webp", "tiff", "gif", "bmp", "tif", "cr2",
      "nef", "arw", "dng", "raf", "orf", "rw2", "raw", "psd", "psb", "exr"};
  static const std::unordered_set<std::string_view> kVideoExt{
      "mp4", "mov", "avi", "mkv", "m4v", "wmv", "3gp", "mts", "m2ts", "webm"};
  if (kPhotoExt.count(ext)) return db::file_types::kPhoto;
  if (kVideoExt.count(ext)) return db::file_types::kVideo;
  if (ext == "pdf") return db::file_types::kDocument;
  return db::file_types::kFile;
}

std::string file_extension(std::string_view filename) {
  auto dot = filename.rfind('.');
  // A dot in first place starts a hidden name, not an extension. "a.tar.gz" gives "gz", and
  // "name." gives the empty text.
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string_view ext = filename.substr(dot + 1);
  // An extension that is not UTF-8 counts as none, which puts the file in the catch-all class.
  if (!support::is_valid_utf8(ext)) return "";
  return turkish::unicode_lowercase(ext);
}

bool is_left_out_name(std::string_view filename) {
  if (!filename.empty() && filename.front() == '.') return true;
  std::string lower = support::ascii_lower(filename);
  return lower == "contact.json" || lower == ".vellano.json" || lower == ".ds_store" ||
         lower == "thumbs.db" || lower == "desktop.ini";
}

bool indexes_other_files(std::string_view preset) {
  auto p = branding::normalize_preset(preset);
  return p != branding::kPresetWedding && p != branding::kPresetPhoto;
}

std::optional<std::string> indexed_file_type(std::string_view filename, bool other_files) {
  if (is_left_out_name(filename)) return std::nullopt;
  std::string_view type = classify_extension(file_extension(filename));
  // "notes.txt" stops here unless other_files is set; "IMG_1.JPG" passes with either flag.
  if (type == db::file_types::kFile && !other_files) return std::nullopt;
  return std::string(type);
}

std::string stored_preset(db::Connection& conn) {
  try {
    auto v = settings::store::get_setting(conn, "workspace_preset");
    // A missing setting goes through normalize_preset as empty text, whereas a failed read takes
    // the fallback below.
    return std::string(branding::normalize_preset(v.value_or("")));
  } catch (const std::exception& e) {
    support::log_line("Çalışma alanı ayarı okunamadı, varsayılan kullanılıyor: {}", e.what());
    return std::string(branding::kPresetWedding);
  }
}

}  // namespace vellano::scanner
