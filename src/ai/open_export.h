// Opening a report file named by an assistant reply: checked against the user's folders,
// then handed to a spreadsheet application, the default application or the file manager.
//
// The desktop side is an ExportOpener that the window shell installs at start-up (tests
// install a recording one). Until one is installed every step answers false, so the
// command reports that nothing could be opened. Runs on any thread; touches no database.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellano::ai::open_export {

// Each step gets the file's real path and answers whether the desktop took the request;
// none waits for the program it starts.
struct ExportOpener {
  std::function<bool(const std::string& desktop_id, const std::string& path)> open_with;
  std::function<bool(const std::string& path)> open_default;
  std::function<bool(const std::string& path)> reveal;
};

void set_export_opener(ExportOpener opener);
ExportOpener export_opener();

struct AssistantOpenResult {
  bool opened = false;
  std::optional<std::string> message;
};

// {"opened", "message"}; an absent message is null.
nlohmann::ordered_json to_json(const AssistantOpenResult& r);

inline constexpr const char* kSpreadsheetApps[] = {"libreoffice-calc.desktop", "org.gnumeric.gnumeric.desktop"};
inline constexpr const char* kRevealedText =
    "LibreOffice/Gnumeric bulunamadı — dosya, dosya yöneticisinde gösterildi. Uygulamayla manuel açın.";
inline constexpr const char* kNothingOpenedText =
    "Dosya açılamadı. İndirilenler/Vellano Raporlar klasöründen LibreOffice veya Gnumeric ile açmayı deneyin.";

// The folders a report may be opened from, in order: XDG Downloads, the report folders,
// home/"Downloads", XDG Documents, the configuration folder. Unknown ones are left out.
std::vector<std::filesystem::path> allowed_export_folders();

// The path must be absolute, resolve (links followed) to a regular file with the
// extension pdf, xls or xlsx (any ASCII case) and lie inside the real path of an allowed
// folder (a folder that does not resolve is skipped). Spreadsheets go to the two
// applications in order, then to the default application; a PDF to the default
// application; then the file is revealed. Throws support::Error: "Dosya yolu boş",
// "Dosya bulunamadı: {}", "Yalnızca PDF ve Excel dosyaları açılabilir", "Bu dosya konumu
// güvenlik nedeniyle açılamıyor" or kNothingOpenedText.
AssistantOpenResult open_assistant_export(const ExportOpener& opener, const std::string& path);

}  // namespace vellano::ai::open_export
