/*
 * Opens a report file on the desktop after checking what its path really points to.
 * open_assistant_export resolves the path, checks file kind, extension and folder on the resolved
 * result, and then tries the opener's steps until one accepts. The opener itself sits in one
 * process-wide slot guarded by a mutex, from which callers take a copy.
 */
#include "ai/open_export.h"

#include <mutex>

#include <fmt/format.h>

#include "branding/presets.h"
#include "platform/fs.h"
#include "platform/user_dirs.h"
#include "support/ascii.h"
#include "support/error.h"
#include "turkish/text.h"

namespace vellano::ai::open_export {

namespace {

// Function-local statics are built at first use, so the slot works whatever the order of static
// initialisation.
std::mutex& opener_mu() {
  static std::mutex mu;
  return mu;
}
ExportOpener& opener_slot() {
  static ExportOpener o;
  return o;
}

// A missing step or one that throws counts as refused, so the caller moves on to its next choice.
bool call(const std::function<bool(const std::string&)>& f, const std::string& p) {
  if (!f) return false;
  try {
    return f(p);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void set_export_opener(ExportOpener opener) {
  std::lock_guard<std::mutex> lock(opener_mu());
  opener_slot() = std::move(opener);
}

// Returns a copy, so its steps run without the mutex and a later replacement does not affect them.
ExportOpener export_opener() {
  std::lock_guard<std::mutex> lock(opener_mu());
  return opener_slot();
}

nlohmann::ordered_json to_json(const AssistantOpenResult& r) {
  nlohmann::ordered_json j;
  j["opened"] = r.opened;
  j["message"] = r.message ? nlohmann::ordered_json(*r.message) : nlohmann::ordered_json(nullptr);
  return j;
}

std::vector<std::filesystem::path> allowed_export_folders() {
  std::vector<std::filesystem::path> out;
  const auto home = platform::home_dir();
  if (auto d = platform::user_download_dir()) out.push_back(*d);
  for (const auto& r : branding::report_download_roots()) out.push_back(r);
  if (home) out.push_back(*home / "Downloads");
  if (auto d = platform::user_documents_dir()) out.push_back(*d);
  if (auto c = platform::config_dir()) out.push_back(*c);
  return out;
}

AssistantOpenResult open_assistant_export(const ExportOpener& opener, const std::string& raw) {
  const std::string path(turkish::trim_unicode_space(raw));
  if (path.empty()) throw support::Error("Dosya yolu boş");
  if (path[0] != '/') throw support::Error(fmt::format("Dosya bulunamadı: {}", path));
  // The checks below and the opener use this resolved path, so links and ".." are already gone.
  const auto real = platform::fs::real_path(path);
  const auto meta = real ? platform::fs::stat_path(*real) : std::nullopt;
  if (!real || !meta) throw support::Error(fmt::format("Dosya bulunamadı: {}", path));
  // The resolved name decides: a ".pdf" link to a text file is not a PDF.
  const std::string name = std::filesystem::path(*real).filename().string();
  const std::size_t dot = name.rfind('.');
  // "Rapor.XLSX" gives "xlsx"; a name without a dot gives an empty extension and is refused below.
  const std::string ext = dot == std::string::npos ? "" : support::ascii_lower(name.substr(dot + 1));
  if (meta->kind != platform::fs::Kind::regular || (ext != "pdf" && ext != "xls" && ext != "xlsx")) {
    throw support::Error("Yalnızca PDF ve Excel dosyaları açılabilir");
  }
  bool inside = false;
  for (const auto& folder : allowed_export_folders()) {
    // The folder is resolved too; otherwise a link within its own path would make files inside it
    // look outside.
    const auto root = platform::fs::real_path(folder.string());
    if (!root) continue;  // a folder that does not resolve allows nothing
    if (platform::fs::path_within(*real, *root)) {
      inside = true;
      break;
    }
  }
  if (!inside) throw support::Error("Bu dosya konumu güvenlik nedeniyle açılamıyor");

  if (ext != "pdf" && opener.open_with) {
    for (const char* app : kSpreadsheetApps) {
      bool ok = false;
      try {
        ok = opener.open_with(app, *real);
      } catch (const std::exception&) {
        ok = false;
      }
      if (ok) return AssistantOpenResult{true, std::nullopt};
    }
  }
  if (call(opener.open_default, *real)) return AssistantOpenResult{true, std::nullopt};
  // Revealing is not opening, so opened stays false and the message tells the user to open the
  // file by hand.
  if (call(opener.reveal, *real)) return AssistantOpenResult{false, std::string(kRevealedText)};
  throw support::Error(kNothingOpenedText);
}

}  // namespace vellano::ai::open_export
