// Creating a delivery: a job's chosen files become one package (the file itself, a ZIP
// built at once, or a ZIP built in the background) with a signed link on a given base.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "delivery/records.h"
#include "state/app_state.h"

namespace vellano::delivery {

inline constexpr const char* kNoFilesText =
    "Düğün klasöründe gönderilecek dosya bulunamadı.\n\nDosyalar silinmiş veya taşınmış olabilir. Lütfen "
    "Düğünler sayfasından klasörü yeniden tarayın.";
inline constexpr const char* kNoFilesRowText =
    "Klasördeki dosyalar bulunamadı — dosya silinmiş veya taşınmış olabilir";

// Why a package of every file of the job cannot be made now, told without recording a
// delivery: one of the job's folders cannot be read (an unplugged disk, a folder moved
// away or not readable) — even when the others can, since a package of part of the job
// would be taken for the whole —, the folders hold nothing to send, the package is over
// the size limit, or the deliveries folder lacks the space. The texts are the studio's.
struct PackageObstacle {
  enum class Cause { FolderNotConnected, NoFiles, TooLarge, NoSpace };
  Cause cause = Cause::NoFiles;
  std::string text;
};

// The start of the text of folders that cannot be read (one, several); the folders
// follow by their labels and paths: "Müşterinin klasörü bağlı değil: Yedek disk
// (/media/yedek/Ayse_Mehmet)".
inline constexpr const char* kFolderNotConnectedText = "Müşterinin klasörü bağlı değil";
inline constexpr const char* kFoldersNotConnectedText = "Müşterinin klasörleri bağlı değil";
inline constexpr const char* kNothingToSendText = "Müşterinin klasöründe gönderilecek dosya yok";

// What would keep create_delivery of every file of the job (no selection) from making a
// package, by the same checks on the index as it stands, or none. A folder is readable
// when it is a folder and the disk a scan last read it on is still mounted. A ZIP that
// cannot be built is known only by building it. Writes nothing; takes the database mutex
// for its reads (the caller must not hold it) and looks at the disk without it. Throws
// the database error.
std::optional<PackageObstacle> package_obstacle(db::DbMutex& db, const std::string& wedding_id);

// Records a delivery of the job and returns it as stored. Without `file_ids` every indexed
// file of the job is sent, and nothing while one of its folders cannot be read (as
// package_obstacle tells it): the row fails with the text naming those folders, which is
// thrown as FilesMissing. With `file_ids` only those ids are sent, of the folders that
// can be read (an empty list sends nothing): the studio chose them.
//
// Steps: the row is inserted "queued"; the job's listing is read and each file's
// presence checked without the mutex; in one transaction the index rows of vanished
// files are deleted (a file is vanished only when the system says it is absent and its
// job folder is present — other unreadable files are just not sent) and the row becomes
// "processing" (or "failed" with the no-files text when nothing is left). Packages over
// 100 GiB of several files are refused; a ZIP needs the total plus 1 % plus 64 MiB free
// in the deliveries folder. One file is served where it lies ("direct"), up to 512 MiB
// is zipped now ("zip"), more in the background after the link is issued ("lazy_zip").
// Refusals and ZIP failures leave the row "failed" with the reason and throw a Turkish
// support::Error of its kind (FilesMissing, PackageTooLarge, NoSpace, PackageFailed). Without a signing key nothing is written and the key's text is thrown.
//
// Takes the database mutex for each group of database calls; the caller must not hold
// it. Blocks for the ZIP of a "zip" package.
Delivery create_delivery(const state::AppState& state, const std::string& wedding_id,
                         const std::optional<std::string>& session_id, const std::string& channel,
                         const std::string& base, const std::optional<std::vector<std::string>>& file_ids);

// Start-up: each delivery a stop left "processing" is packaged again from its stored
// selection through creation's own steps and becomes "sent", its link on the stored
// public address (re-pointed when the tunnel publishes its address); it becomes "failed"
// with the reason only when that fails. Never throws. The caller must not hold the mutex.
void resume_unfinished_deliveries(const state::AppState& state);

}  // namespace vellano::delivery
