// The front-end commands on jobs and their folders.
//
// Each command takes the database mutex for its whole work (the caller must not hold it),
// calls the job register and, where it says so, writes an audit entry after the register
// call succeeded; a failed audit write is ignored. Errors are thrown as support::Error
// whose what() is the text the command answers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands/rows.h"
#include "db/database.h"
#include "support/channel.h"
#include "wedding/records.h"

namespace vellano::commands {

// The rows of the job commands (get_wedding … remove_wedding_folder).
CommandList job_rows();

}  // namespace vellano::commands

namespace vellano::commands::wedding {

// Command `get_wedding`: one job with its file figures. Unknown id: "Query returned no rows".
vellano::wedding::Wedding get_wedding(db::DbMutex& db, const std::string& id);

// Command `list_weddings`: every job, or those with the given status, latest date first.
// Throws the database error.
std::vector<vellano::wedding::Wedding> list_weddings(db::DbMutex& db,
                                                     const std::optional<std::string>& status_filter);

// Command `create_wedding`: creates the job (and its first folder when the input names
// one), then audits "wedding.create". Throws the database error; nothing is stored then.
vellano::wedding::Wedding create_wedding(db::DbMutex& db, const vellano::wedding::CreateWeddingInput& input);

// Command `update_wedding`: stores the job's editable fields and returns it as read back,
// then audits "wedding.update" with the stored e-mail and phone. Unknown id: "Query
// returned no rows".
vellano::wedding::Wedding update_wedding(db::DbMutex& db, const vellano::wedding::Wedding& wedding);

// Command `delete_wedding`: deletes the job with everything that hangs on it, then audits
// "wedding.delete" with the job's label (wedding/label.h) taken before the deletion (the id
// itself when the job cannot be read), then removes the job's kept gallery packages from
// the deliveries folder. A failed deletion throws its error, deletes nothing, audits nothing.
void delete_wedding(db::DbMutex& db, const std::string& id);

// Command `search_weddings`: the jobs matching the given date, venue and names, best
// first, with their scores. Throws the database error.
std::vector<vellano::wedding::WeddingSearchResult> search_weddings(db::DbMutex& db,
                                                                   const std::optional<std::string>& date,
                                                                   const std::optional<std::string>& venue,
                                                                   const std::optional<std::string>& names);

// Command `add_wedding_folder`: stores a folder of the job (label "Ana klasör" when none is
// given) and, still under the mutex, sends its path on the watch-path channel (a send
// that finds no watcher is dropped). A job id that names no job is refused with a Turkish
// sentence over the foreign-key error; nothing is stored or sent then.
vellano::wedding::WeddingFolder add_wedding_folder(db::DbMutex& db, const support::Sender<std::string>& watch,
                                                   const std::string& wedding_id, const std::string& path,
                                                   const std::optional<std::string>& label);

// Command `get_wedding_folders`: the job's folder rows in database order.
std::vector<vellano::wedding::WeddingFolder> get_wedding_folders(db::DbMutex& db, const std::string& wedding_id);

// Command `remove_wedding_folder`: deletes that one folder row and nothing else (the file
// index stays). Unknown id: succeeds without change.
void remove_wedding_folder(db::DbMutex& db, const std::string& folder_id);

}  // namespace vellano::commands::wedding
