// The customer pages: the verification form, the error card, the download page (with its
// download script) and the gallery.
//
// Every data value is HTML-escaped exactly once where it is inserted; data inside a
// <script> is JSON with "<", ">", "&", U+2028 and U+2029 escaped, and the scripts put
// data into the page with textContent and attributes only. Page builders that read the
// database take the mutex for their reads only and touch the disk without it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "scanner/records.h"

namespace vellano::delivery {

// A JSON string literal safe inside <script>. Pure.
std::string script_json_string(const std::string& value);
// "0 B", "1023 B", "1.0 KB" … "TB" with one decimal. Pure.
std::string size_text(std::int64_t bytes);

// The page builders below that read the database take the shared one of the bound state,
// null while start-up has not bound one yet (DownloadServer::shared_db).

// The setting workspace_preset, or "" without a database. Takes the mutex.
std::string stored_workspace_preset(const db::SharedDb& db);

// The Content-Security-Policy of each customer page: nothing by default, no framing, and
// only the page's own fixed scripts and styles (by hash) and what it fetches, frames or
// shows from this server. Pure.
enum class PagePolicy { card, verify_form, download, gallery };
std::string content_security_policy(PagePolicy page);

// The error card with the message (escaped) and the studio's contact line. Takes the
// mutex for the two settings it reads (none without a database: the wedding preset's).
std::string verify_error_page(const std::string& message, const db::SharedDb& db);

// The page after a confirmed code whose link follows later: the step done, the text (escaped)
// and no form, so nobody types the code again for nothing. No script.
std::string verify_link_follows_html(const std::string& text);
std::string verify_form_html(const std::string& token, const std::optional<std::string>& error,
                             const std::optional<std::string>& phone, const std::string& preset);

// The customer texts of the waiting page when it stops waiting, and of a link past its
// expiry.
inline constexpr const char* kPackageFailedText =
    "Dosyalarınız hazırlanamadı. Lütfen stüdyonuza yazın; paketinizi yeniden hazırlayabilirler.";
inline constexpr const char* kLinkInvalidText =
    "Bu indirme bağlantısının süresi dolmuş veya bağlantı geçerli değil. Lütfen stüdyonuzdan yeni bir bağlantı "
    "isteyin.";
inline constexpr const char* kLinkExpiredText =
    "İndirme bağlantısının süresi doldu. Lütfen stüdyonuzdan yeni bir bağlantı isteyin.";

struct CustomerPageInput {
  std::string preset;
  std::string display_name;
  std::string subtitle;
  std::int64_t photo_count = 0;
  std::int64_t video_count = 0;
  std::string download_url;
  std::string studio_name;
  bool verified = false;
  // Days the link has left (expiry_days_for_delivery); 0 shows the expired text.
  std::int64_t days = 7;
  std::int64_t size = 0;
  bool ready = false;
  std::optional<std::string> token;
  std::string download_filename;
};
// The download page. Its values travel in a JSON data block ("pageData"); its two inline
// scripts (download, and waiting while the package is not ready) are the same text on
// every page, so a Content-Security-Policy names them by hash:
// download_page_script_sources(). It has no inline event handler.
std::string delivery_customer_page_html(const CustomerPageInput& in);

// The script-src sources of the download page's inline scripts: "'sha256-…' 'sha256-…'"
// (Base64 SHA-256 of each script's text). Pure.
std::string download_page_script_sources();

// The download page of a delivery for its link, or none (no database, unknown delivery
// or job). Reads under the mutex, then measures the package without it.
std::optional<std::string> render_delivery_landing(const db::SharedDb& db, const std::string& delivery_id,
                                                   const std::string& token);

std::string gallery_html(const std::string& display_name, const std::string& venue, const std::string& token,
                         const std::vector<scanner::FileIndexEntry>& files, const std::string& preset);
// The gallery page of a job, or none (no database, unknown job, a failed read). The
// listing runs without the mutex.
std::optional<std::string> render_gallery_page(const db::SharedDb& db, const std::string& wedding_id,
                                               const std::string& token);

}  // namespace vellano::delivery
