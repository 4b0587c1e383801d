/*
 * Turns errno values and SQLite result codes into Turkish sentences with the library's own text in
 * brackets. Two lookup tables pick the sentence, and errno_text and sqlite_text put the detail
 * behind it. The tables differ on a number they do not list: the errno one falls back to a general
 * sentence, while the SQLite one gives null, which its caller must test before formatting.
 * errno_kind sorts errno values in a switch of its own, so a new case may belong in both.
 */
#include "support/sys_error.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vellano::support {

namespace {

const char* errno_sentence(int err) {
  switch (err) {
    case ENOSPC: return "Diskte boş yer kalmadı";
    case EDQUOT: return "Disk kotası doldu";
    case EACCES:
    case EPERM: return "Bu işlem için izin yok";
    case ENOENT: return "Dosya veya klasör bulunamadı";
    case EROFS: return "Disk yalnızca okunabilir";
    case EIO: return "Disk okunurken veya yazılırken bir giriş/çıkış hatası oldu";
    case ENOTDIR: return "Yoldaki bir ad klasör değil";
    case EISDIR: return "Bu bir klasör; dosya bekleniyordu";
    case EEXIST: return "Bu adda bir dosya zaten var";
    case ENAMETOOLONG: return "Dosya adı çok uzun";
    case EMFILE:
    case ENFILE: return "Açık dosya sınırına ulaşıldı";
    case EXDEV: return "Dosya başka bir diske taşınamaz";
    case ENOTEMPTY: return "Klasör boş değil";
    case EBUSY: return "Dosya veya aygıt kullanımda";
    case ELOOP: return "Yolda çok fazla sembolik bağlantı var";
    case EFBIG: return "Dosya çok büyük";
    case ENODEV:
    case ENXIO: return "Aygıt bulunamadı; disk çıkarılmış olabilir";
    case ENOMEM: return "Bellek yetmedi";
    default: return "Sistem hatası";
  }
}

const char* sqlite_sentence(int code) {
  // An extended code keeps its primary code in the low byte, so the mask lets one case serve the
  // whole family: SQLITE_IOERR_READ is 266, and 266 & 0xff is 10, SQLITE_IOERR.
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return "Veritabanı şu anda başka bir işlem tarafından kullanılıyor; biraz sonra yeniden deneyin";
    case SQLITE_FULL: return "Veritabanına yazılamadı: diskte boş yer kalmadı";
    case SQLITE_IOERR: return "Veritabanı dosyası okunurken veya yazılırken bir disk hatası oldu";
    case SQLITE_READONLY: return "Veritabanı yalnızca okunabilir; değişiklik kaydedilemedi";
    case SQLITE_CORRUPT: return "Veritabanı dosyası bozuk";
    case SQLITE_NOTADB: return "Dosya bir veritabanı değil";
    case SQLITE_CANTOPEN: return "Veritabanı dosyası açılamadı";
    case SQLITE_PERM:
    case SQLITE_AUTH: return "Veritabanına erişim izni yok";
    case SQLITE_NOMEM: return "Veritabanı için bellek yetmedi";
    case SQLITE_TOOBIG: return "Veri veritabanı için çok büyük";
    case SQLITE_PROTOCOL: return "Veritabanı kilidi alınamadı; biraz sonra yeniden deneyin";
    default: return nullptr;
  }
}

}  // namespace

std::string errno_text(int err) {
  const char* detail = ::strerrordesc_np(err);
  // The description is null for a number the C library does not know, so the number itself is
  // shown: 9999 gives "Sistem hatası (errno 9999)".
  if (!detail) return fmt::format("{} (errno {})", errno_sentence(err), err);
  return fmt::format("{} ({})", errno_sentence(err), detail);
}

// A refusal (EACCES) or a non-folder in the path (ENOTDIR) stays Unclassified, so it is not
// mistaken for a missing file.
ErrorKind errno_kind(int err) {
  switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO: return ErrorKind::NotFound;
    default: return ErrorKind::Unclassified;
  }
}

std::string sqlite_text(int code, std::string_view message) {
  const char* sentence = sqlite_sentence(code);
  // Copied, so the result does not depend on the buffer behind the view.
  if (!sentence) return std::string(message);
  return fmt::format("{} ({})", sentence, message);
}

}  // namespace vellano::support
