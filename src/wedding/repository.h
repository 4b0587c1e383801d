// The job register: jobs (Wedding records) and their media folders.
//
// Every function takes the one connection, which the caller has locked (db::DbGuard), and
// throws the database layer's own error without added context. Only create_wedding and
// delete_wedding open a transaction; it nests (a savepoint) inside a caller's transaction.
// The functions that write job folder rows (create_wedding with a folder, delete_wedding,
// add_folder, remove_folder) move the folder-scope generation (db/folder_scope.h)
// once their change is written, still under the caller's lock, so no reader of the rows
// can see the new generation with the old rows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/connection.h"
#include "wedding/records.h"

namespace vellano::wedding::repository {

// The folder label used when a new folder is given none.
inline constexpr const char* kDefaultFolderLabel = "Ana klasör";

// One job with the figures of its indexed files (0 in all four when it has none).
// Unknown id: db::NoRowsError ("Query returned no rows"); a column that does not convert
// gives the database layer's conversion error.
Wedding get_wedding(db::Connection& conn, const std::string& id);

// Every job, or only those whose status equals `status`, latest date first (same date:
// database order). The first row that does not map fails the whole call.
std::vector<Wedding> list_weddings(db::Connection& conn,
                                   const std::optional<std::string>& status);

// Creates a job (new id, created_at = updated_at = now, status "pending", phones in normal
// form) and, when the input names a folder path (even empty), its first folder labelled
// folder_label or "Ana klasör". All in one transaction: on any failure nothing is stored.
// Returns the job as get_wedding reads it. folder_accessible is as for add_folder.
Wedding create_wedding(db::Connection& conn, const CreateWeddingInput& input,
                       std::optional<bool> folder_accessible = std::nullopt);

// Stores the editable fields of a job (status included, phones normalised, updated_at now;
// created_at and the file figures of the record are ignored) and returns it as read back.
// Unknown id: db::NoRowsError.
Wedding update_wedding(db::Connection& conn, const Wedding& wedding);

// Deletes a job with everything that hangs on it (file index, folders, conversations and
// their messages, deliveries), in one transaction: on failure nothing is deleted. Activity
// rows of the job stay with their job reference cleared. Unknown id: nothing happens.
// Package files on disk are not touched.
void delete_wedding(db::Connection& conn, const std::string& id);

// Sets status and updated_at. Unknown id: nothing happens.
void update_wedding_status(db::Connection& conn, const std::string& id, const std::string& status);

// Stores a folder of a job (new id, last_scan NULL) and returns it as read back. A job id
// that names no job fails with the database's foreign-key error and stores nothing.
// `accessible` is whether the path's metadata could be read (folder_accessible). A caller
// that holds the database mutex must find it out before it takes the mutex and pass it in:
// when it is absent the path is checked here, which touches the disk.
WeddingFolder add_folder(db::Connection& conn, const std::string& wedding_id,
                         const std::string& path, const std::string& label,
                         std::optional<bool> accessible = std::nullopt);

// Whether a folder path's metadata can be read now, following symbolic links. Touches the
// disk: call it without holding the database mutex.
bool folder_accessible(const std::string& path);

// Every folder row of the job, in database order.
std::vector<WeddingFolder> get_folders(db::Connection& conn, const std::string& wedding_id);

// Deletes the one folder row with this id; the job's file index is not touched. Unknown
// id: nothing happens.
void remove_folder(db::Connection& conn, const std::string& folder_id);

// Maps one row of the job query (18 columns by position) onto a Wedding. Throws the
// database layer's conversion error for a column of the wrong kind.
Wedding map_wedding_row(const db::Statement& row);

// The normal form of a phone number: "+" and ASCII digits. A Turkish number (0 and ten
// digits, 90 and ten digits, or ten digits) becomes +90 and the ten digits; a number
// written with "+" and a country code other than 90 keeps its own digits (direction marks
// before the "+" do not count; a "+" followed by 0 is taken as a slip on a national number,
// so "+0532 123 45 67" gives "+905321234567"); a text without any digit comes back
// trimmed. Pure; never throws.
std::string normalize_phone(const std::string& raw);

}  // namespace vellano::wedding::repository
