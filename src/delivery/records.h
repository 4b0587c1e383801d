// Delivery records: reading one delivery or a list, a job's latest sent link, the
// readiness of a package, the days a link has left, the expiry of a new link and the
// e-mail state of a delivery.
//
// Functions taking db::Connection& run on the caller's hold of the database mutex and
// take no lock of their own. zip_ready_for_customer looks at the disk: call it without
// the mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.h"
#include "db/database.h"
#include "scanner/records.h"

namespace vellano::delivery {

struct Delivery {
  std::string id;
  std::string wedding_id;
  std::optional<std::string> session_id;
  std::string channel;
  std::optional<std::int64_t> file_count;
  std::optional<std::int64_t> zip_size;
  std::optional<std::string> zip_path;
  std::optional<std::string> download_filename;
  std::optional<std::string> link_url;
  std::string status;
  std::optional<std::string> error_msg;
  std::string created_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> downloaded_at;
  std::optional<std::int64_t> download_count;
  std::optional<std::string> link_expires_at;
  std::optional<std::string> reminder_sent_at;
  std::optional<std::string> email_sent_at;
  std::optional<std::string> email_error;
  std::optional<std::string> packaging;
  std::optional<std::string> selected_file_ids;
};

// One JSON object, keys in field order, an optional without a value as null
// (db/record_fields.h).
nlohmann::ordered_json to_json(const Delivery& v);

// The 21 columns of a delivery in record order, for "SELECT {kDeliveryColumns} FROM
// deliveries ...".
inline constexpr const char* kDeliveryColumns =
    "id, wedding_id, session_id, channel, file_count, zip_size, zip_path, download_filename, link_url, "
    "status, error_msg, created_at, completed_at, downloaded_at, download_count, link_expires_at, "
    "reminder_sent_at, email_sent_at, email_error, packaging, selected_file_ids";

inline constexpr std::int64_t kGiB = 1073741824;

// Reads a row selected with kDeliveryColumns, by position. A required column that is
// NULL, or any column of another storage type, throws the database layer's type error.
Delivery map_delivery_row(const db::Statement& row);

// The delivery with that id. A missing id throws db::NoRowsError (no context added).
Delivery get_delivery(db::Connection& conn, const std::string& id);

// The job's deliveries, newest created first; without a job, the 200 newest of all jobs.
// A row that cannot be read ends the listing with its error.
std::vector<Delivery> list_deliveries(db::Connection& conn, const std::optional<std::string>& wedding_id);

// Whether a stored time stamp is provably from a day before `day`: the text, without
// leading and trailing Unicode white space, has at least 10 characters and its first 10
// read as a calendar date "YYYY-MM-DD" (db::parse_date) earlier than `day`. The date is
// the one written in the text (stored stamps are UTC), not converted to local time. A
// shorter or unreadable text is never before. Pure; any thread.
bool created_before(std::string_view stamp, std::chrono::year_month_day day);

// Every delivery of all jobs whose created_at is not created_before(`cutoff`), newest
// created first (equal stamps: the later inserted first). Unlike the list above it has no
// row limit, so counts over a long period see every delivery of it. A row that cannot be
// read ends the listing with its error.
std::vector<Delivery> list_deliveries_since(db::Connection& conn, std::chrono::year_month_day cutoff);

// The link of the job's most recently completed "sent" delivery with a non-blank link
// (a delivery without completed_at ranks lowest; on a tie the earlier created wins), as
// stored. Any database error gives none.
std::optional<std::string> latest_sent_delivery_link(db::Connection& conn, const std::string& wedding_id);

// Link lifetime in days by package size: 30 from 50 GiB, 21 from 20 GiB, 14 from 5 GiB,
// else 7 (also for an unknown or negative size).
std::int64_t lifetime_days_for_size(std::optional<std::int64_t> size);

// Now plus days × 86400 s, RFC 3339 with "+00:00".
std::string link_expires_iso_for_days(std::int64_t days);

// Days the link has left, rounded up (a fresh 7-day link has 7, the last hours of a link
// 1, never 0 while it is valid), and 0 once it has expired: from link_expires_at when it
// reads as RFC 3339, else 7 without a size, else the lifetime ladder of zip_size. Every
// text that tells the customer the days left reads it, and says "expired" for 0.
// Never fails.
std::int64_t expiry_days_for_delivery(const Delivery& d);

// Whether the package can be served now: a "sent" delivery whose zip_path names an
// existing regular file, for "lazy_zip" also a non-empty one (a build still running
// writes another name). Never fails; touches the disk, so the caller must not hold the
// database mutex.
bool zip_ready_for_customer(const Delivery& d);

// Records a delivery e-mail: sent stamps email_sent_at now and clears email_error; a
// failure with a text stores it in email_error; a failure without a text changes
// nothing. Throws the database error.
void set_delivery_email_status(db::Connection& conn, const std::string& id, bool sent,
                               const std::optional<std::string>& error);

// The photos and the videos of the delivery's own package (a file of another type is
// neither), as counted when it was packaged; for a delivery packaged before the counts
// were kept, its stored selection counted in the job's file index as it stands. Every
// text that tells the customer what the package holds takes its counts from here. A
// missing delivery throws db::NoRowsError; a selection that does not read counts nothing.
std::pair<std::int64_t, std::int64_t> package_counts(db::Connection& conn, const std::string& delivery_id);

// Counts the photos and videos among the files of a package.
std::pair<std::int64_t, std::int64_t> count_package_media(const std::vector<scanner::FileIndexEntry>& files);

// What the download side needs of a sent delivery.
struct DeliveryDownload {
  std::string zip_path;
  std::string wedding_id;
  std::optional<std::string> download_filename;
  std::optional<std::string> packaging;
};

// The download columns of the delivery with that id while it is "sent". Throws
// db::NoRowsError when there is no such sent delivery, the type error for a NULL path.
DeliveryDownload get_delivery_download(db::Connection& conn, const std::string& id);

// Sets the delivery to "failed" with the error text and the time, under the database
// mutex it takes itself. A write that fails is logged, not thrown: the caller is already
// on its way out of a failure.
void mark_failed(db::DbMutex& db, const std::string& id, const std::string& error_msg);

}  // namespace vellano::delivery
