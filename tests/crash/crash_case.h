// What the crash driver and the crash-safety suite agree on: where each operation's
// files lie under HOME and the two settings sets a save goes between.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "settings/settings.h"

namespace vellano::testing::crash {

inline constexpr const char* kJobVenue = "Hilton";
inline constexpr const char* kSecondVenue = "Çırağan Sarayı";
inline constexpr const char* kNewVenue = "Sait Halim Paşa Yalısı";

struct Paths {
  std::filesystem::path job_folder;      // the job's folder, with its files and contact file
  std::filesystem::path backup_dest;     // where the user keeps the backup (exported over)
  std::filesystem::path backup_kept;     // a copy of the older backup, for comparison
  std::filesystem::path restore_source;  // the backup that is restored
  std::filesystem::path report_dest;     // a report exported over an older one
  std::filesystem::path report_kept;     // a copy of the older report
};

inline Paths paths() {
  const char* home = std::getenv("HOME");
  const std::filesystem::path h = home ? home : ".";
  return {h / "Dugunler" / "Ayse_Can_2024", h / "Yedekler" / "vellano-yedek.zip", h / "eski-yedek.zip",
          h / "Yedekler" / "geri-yukle.zip", h / "Raporlar" / "dugunler.xlsx", h / "eski-rapor.xlsx"};
}

// The settings sets: 0 in the backup that is restored, 1 in use when an operation starts,
// 2 the one the settings save writes. Every field the save writes differs between them,
// the account and its password among them, so that a mix of two sets shows.
inline settings::AppSettings settings_set(int n) {
  const std::string tag = n == 0 ? "ilk" : n == 1 ? "eski" : "yeni";
  settings::AppSettings s;
  s.smtp_host = "smtp." + tag + ".example";
  s.smtp_user = tag + "@studyo.example";
  s.smtp_password = tag + "-parola";
  s.imap_host = "imap." + tag + ".example";
  s.imap_user = tag + "-imap@studyo.example";
  s.imap_password = tag + "-imap-parola";
  s.gemini_api_key = tag + "-gemini-anahtari";
  s.relay_api_key = tag + "-aktarma-anahtari";
  s.photographer_name = tag + " Işık Stüdyo";
  s.photographer_email = "foto@" + tag + ".example";
  return s;
}

}  // namespace vellano::testing::crash
