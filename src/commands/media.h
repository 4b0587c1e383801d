// The front-end commands of the media library's scan, file index and contact file.
//
// Every function takes the database mutex itself, for each step of its work, so the
// caller must not hold it. The long ones (scan_wedding_folder, write_contact_json_inner)
// walk or write the disk and belong on the blocking pool; the others are answered at once.
// Errors are thrown as support::Error (or the database's own error); the command layer
// answers with the outermost message.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands/rows.h"
#include "db/database.h"
#include "scanner/records.h"
#include "wedding/records.h"

namespace vellano::commands {

// The rows of the media library's commands.
CommandList media_rows();

}  // namespace vellano::commands

namespace vellano::commands::scanner {

// Command `scan_wedding_folder` (long): scans the job's folders into the file index.
vellano::scanner::ScanResult scan_wedding_folder(db::DbMutex& db, const std::string& wedding_id);

// Command `get_file_index`: the files that belong to the job, by file name.
std::vector<vellano::scanner::FileIndexEntry> get_file_index(db::DbMutex& db, const std::string& wedding_id);

// Command `delete_file_index_entry`: removes one row ("Dosya kaydı bulunamadı" when there
// is none) and, still under the database mutex, clears the dashboard figures.
void delete_file_index_entry(db::DbMutex& db, const std::string& file_id);

// Command `restore_file_index_entry`: puts a removed row back after checking it against
// the disk (Turkish refusals, see scanner::prepare_restore) and, under the database
// mutex, clears the dashboard figures.
void restore_file_index_entry(db::DbMutex& db, const vellano::scanner::FileIndexEntry& file);

}  // namespace vellano::commands::scanner

namespace vellano::commands::contact {

// The answer of `write_contact_json`.
struct ContactJsonResult {
  std::string path;                         // the written file
  std::optional<std::string> folder_label;  // label of the folder written into
};

nlohmann::ordered_json to_json(const ContactJsonResult& r);

// Command `write_contact_json` (long): writes the job's contact file into its first
// accessible folder that is a directory now ("Erişilebilir düğün klasörü bulunamadı" when
// there is none), then logs the export in the activity and audit logs, whose texts name
// the file written ("contact.json kaydedildi: {label}" under the wedding preset,
// ".vellano.json kaydedildi: {label}" under the others; an entry that cannot be written
// is reported on standard error and the command still succeeds).
// Nothing is logged on failure. A write error carries the system's message.
ContactJsonResult write_contact_json_inner(db::DbMutex& db, const std::string& wedding_id);

// Command `list_weddings_missing_contact`: jobs whose primary e-mail is the placeholder
// address or holds no "@", newest date first. Holds the mutex for the whole call.
std::vector<wedding::Wedding> list_weddings_missing_contact(db::DbMutex& db);

}  // namespace vellano::commands::contact
