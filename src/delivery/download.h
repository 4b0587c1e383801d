// File answers of the customer server: packages whole or as one byte range, the
// attachment header, MIME types, and the counting of completed downloads.
//
// The delivery look-up runs on the serving thread's kept read-only connection
// (db/kept_reader.h: not the shared one, so it never waits for the database mutex, and
// not opened anew for each request); only the counting takes the mutex, after the body
// was sent. No lock is held while a file goes out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/connection.h"
#include "delivery/http_server.h"
#include "delivery/server.h"
#include "db/database.h"

namespace vellano::delivery {

class DownloadServer;

// The byte range [first, last] a Range header asks of a file of `size` bytes, or none
// (whole file): "bytes=" with one range (only the first of a list), "a-b", "a-" or "-n";
// anything malformed or unsatisfiable gives none. Pure.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(const std::string& value, std::uint64_t size);

// The validators of a file: ETag "\"{inode hex}-{size hex}-{mtime ns hex}\"" and
// Last-Modified (HTTP date of the mtime). A package built again is a new file renamed
// over the old one while the old still exists, so its inode differs even when its size
// and time do not.
struct FileValidators {
  std::string etag;
  std::string last_modified;
};

// "Sun, 06 Nov 1994 08:49:37 GMT" of a Unix second. Pure.
std::string http_date(std::int64_t unix_seconds);

// A file answer for a request: 200 whole, or 206 for a satisfiable Range whose If-Range
// (when present) is the file's ETag, compared whole. A date in If-Range answers the
// whole file: a package can be built again within the second its client saw, so a date
// cannot tell two builds apart. `etag` replaces the file's own ETag (a package that knows
// its build). Headers in order: Content-Type, Content-Disposition, Accept-Ranges,
// Content-Range (206), the warning header, ETag, Last-Modified, nosniff, Cache-Control
// private/no-store. Throws support::Error when the file cannot be opened or read, or is
// empty ("empty zip").
http::Response zip_download_response_for_request(const http::Request& req, const std::string& path,
                                                 const std::string& disposition,
                                                 const std::optional<std::string>& etag = std::nullopt);

// The card for a download link that cannot be used: 410 for a well-signed link past its
// expiry, 403 for a forged or refused one (or a delivery no longer sent), both with
// kLinkRefusedText. Takes the mutex for the studio's name.
http::Response link_refused_response(const DownloadServer& server, TokenState state);
inline constexpr const char* kLinkRefusedText =
    "İndirme bağlantısı geçersiz veya süresi dolmuş. Yeni bir indirme bağlantısı için lütfen stüdyonuzla "
    "iletişime geçin.";

// The job's folder paths as stored (wedding_folders). Reads only; any connection.
std::vector<std::string> job_folder_paths(db::Connection& conn, const std::string& wedding_id);
// Whether an open file lies, by its canonical path, in one of the job's folders (each by
// its canonical form, platform::fs::path_within) or, when `with_cache`, in the delivery
// cache. Checked on the descriptor itself, so a path swapped after the look-up cannot
// lead elsewhere. Touches the disk: never under the database mutex.
bool open_file_servable(int fd, const std::vector<std::string>& job_folders, bool with_cache);

// Answers a package download for a token: link_refused_response for an expired, forged
// or refused link, link_busy_response while every place of the link is taken
// (delivery/link_gate.h; one is held for the answer's time), the failure page with `failure_status` when the key is unknown or the
// package is missing or lies outside the folders of open_file_servable, whatever the
// database says. A GET counts one download (record_delivery_download) after sending when the bytes sent
// through this link, within an hour, cover every byte of the package
// (delivery/download_coverage.h).
http::Response respond_delivery_download(const DownloadServer& server, const http::Request& req,
                                         const std::string& token, const std::string& failure_text,
                                         int failure_status);

// Counts one download, now: downloaded_at (the earliest download's time) and
// download_count + 1 in one transaction, the activity and audit entries each in a
// savepoint whose failure does not undo the count. A count the database does not take
// within count_journal::kWriteWait goes to the count journal (delivery/count_journal.h),
// flushed to disk before this returns, and is written from there once the database takes
// it. Takes the database mutex, and touches the disk only after releasing it; errors are
// logged, never thrown.
void record_delivery_download(db::DbMutex& db, const std::string& delivery_id);

// "attachment; filename=\"{ASCII fallback}\"; filename*=UTF-8''{percent-encoded}".
std::string content_disposition_attachment(const std::string& name);
// The MIME type by file ending (ASCII case ignored).
std::string mime_for_path(const std::string& path);
// The "t" value of a stored download address or path, or none.
std::optional<std::string> delivery_token_from_download_path(const std::string& link);

}  // namespace vellano::delivery
