// Backup and restore of the whole database as one ZIP archive.
//
// The archive holds two stored entries: the database file's bytes (under the database's
// own file name, "vellano.db" or the earlier "ostre-vane.db") and "manifest.json"
// (BackupManifest, pretty-printed). Both carry the first DOS date, 1980-01-01 00:00, and
// the mode 0644; the archive has no comment and no ZIP64 extension.
//
// Both operations take the database mutex themselves, only around the steps that need
// the shared connection; the caller must not hold it. Errors are support::Error whose
// what() is the Turkish text the command answers.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "db/database.h"

namespace vellano::backup {

// The archive format this program writes and the newest it reads.
inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr const char* kManifestName = "manifest.json";
inline constexpr const char* kRestoreTmpDir = "restore_tmp";
// The largest database the archive can hold (no ZIP64).
inline constexpr std::uint64_t kMaxEntryBytes = 4'294'967'295ull;
// The largest manifest read; a bigger one is not a backup of ours.
inline constexpr std::uint64_t kMaxManifestBytes = 1u << 20;

inline constexpr const char* kInflatedText =
    "Yedekteki veritabanı bu arşiv için fazla büyük (arşivin 10 katını veya 4 GiB'yi aşıyor); geri yüklenmedi";
inline constexpr const char* kNoRoomText = "Diskte yedeği açmaya yetecek boş yer yok; geri yüklenmedi";
inline constexpr const char* kHeldElsewhereText =
    "Veritabanı başka bir program tarafından açık tutuluyor; o programı kapatıp geri yüklemeyi yeniden deneyin";
inline constexpr const char* kBusyText =
    "Veritabanı şu anda kullanılıyor; geri yükleme yapılmadı. Biraz sonra yeniden deneyin";

inline constexpr const char* kRestoredMessage =
    "Yedek geri yüklendi. Değişikliklerin uygulanması için uygulamayı yeniden başlatın.";

struct BackupManifest {
  std::uint32_t version = 0;
  std::string app_version;
  std::string created_at;
  std::string platform;
};

struct BackupExportResult {
  std::string path;  // as given
  std::uint64_t size_bytes = 0;
};

struct BackupRestoreResult {
  bool needs_restart = true;
  std::string message;
};

nlohmann::ordered_json to_json(const BackupExportResult& r);
nlohmann::ordered_json to_json(const BackupRestoreResult& r);

// The manifest as written: "{", one key per line indented by two spaces, "}" with no
// line feed after it.
std::string manifest_text(const BackupManifest& m);

// Reads manifest text: parse_strict (a repeated key fails), then an object holding the
// four keys (others ignored) or an array of the four values. Throws the JSON reader's
// text ("invalid type: ..., expected struct BackupManifest", "missing field `platform`").
BackupManifest parse_manifest(std::string_view text);

// Writes the archive of the shared database to `dest_path`. Under the mutex SQLite's
// backup API copies the database to a 0600 temporary file in the database's folder;
// without it the archive is written to a 0600 temporary file beside the destination,
// flushed and renamed over it, so an older destination survives any failure. Throws
// "Veritabanı bulunamadı: {path}", "Yedek veritabanının üzerine yazılamaz" (the
// destination is the database, its "-wal" or "-shm"), "Veritabanı 4 GiB'den büyük;
// yedeklenemez", "Yedek dosyası oluşturulamadı" over the system's reason, or the
// database's, the archive writer's or the system's text.
BackupExportResult export_backup(db::DbMutex& db, const std::string& dest_path);

// Restores the archive at `src_path` into the shared database. Refused at once while
// another process holds the database open (a lock on the file, its "-wal" or "-shm"; this
// process's own connections do not count). The archive is read entry by entry (every
// entry's checksum checked); the database entry goes to a 0600 file in "restore_tmp"
// (0700) beside the database, refused before writing (and cut off while writing) when it
// is bigger than 10 times the archive, 4 GiB or the free space. The file must pass
// quick_check, hold the `weddings` table, hold no trigger, view or object the program does
// not create (restored_data.h), and open through Database (an older schema is brought up
// to date); its stored paths are then made safe for this machine and it names the live
// secret generation. Then, under the mutex: the log emptied into the current file, a
// safety copy "{db}.pre-restore-{UTC %Y%m%d%H%M%S}.bak" (a "-2", "-3" ... before ".bak"
// for a second restore in the same second) by the backup API, the connection closed, the
// extracted file renamed in and the connection reopened on it (every holder of the shared
// database then uses the restored file). The "-wal" and "-shm" files are never removed.
// A failure before the rename leaves the database as it was; a failed reopen leaves it
// closed (db::kReopenFailedText). "restore_tmp" is removed afterwards, also after a
// failure. Throws "Yedek dosyası bulunamadı", "Geçersiz yedek arşivi", the archive
// reader's text, the JSON reader's text, "Yedek manifest.json içermiyor", "Bu yedek daha
// yeni bir sürümle oluşturulmuş", "Yedek veritabanı dosyası bulunamadı", "Yedek
// veritabanı bozuk veya uyumsuz", kForeignSchemaText, kInflatedText, kNoRoomText,
// kHeldElsewhereText, kBusyText, or the system's text.
BackupRestoreResult restore_backup(db::DbMutex& db, const std::string& src_path);

}  // namespace vellano::backup
