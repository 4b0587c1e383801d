// Contact file writes that a kill may cut short.
//
// Writing a job's contact file replaces the file whole (temporary, flush, rename), so a
// kill leaves either the old file or the new one, never half of each. What a kill can
// leave is a file one edit behind the database: the save was asked for and the file
// never written. So a write is marked in the database before the file is touched (a row
// of `contact_writes`, with the folder's file as it was then) and the mark is taken away
// after; a mark still there at the next start is finished from the database, unless the
// file changed since the mark was made in another way than this write would change it
// (the studio edited it by hand): such a file is left as it is.
//
// Functions taking db::Connection& run on the caller's hold of the database mutex and
// touch no file; the others take the mutex themselves and touch the disk without it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.h"
#include "db/database.h"

namespace vellano::scanner::contact_writes {

// The bytes of the contact file the preset's writer would replace in the folder, or none
// when there is no such file (or it cannot be read). Reads the disk: no database mutex.
std::optional<std::string> file_now(const std::string& folder_path, std::string_view preset);

// Marks the write of the job's contact file into the folder, with the file as it is now
// (`before`, none when absent); a mark of the job made before is replaced. Throws the
// database error.
void begin(db::Connection& conn, const std::string& wedding_id, const std::string& folder_path,
           std::string_view preset, const std::optional<std::string>& before);

// Takes the job's mark away. Throws the database error.
void end(db::Connection& conn, const std::string& wedding_id);

// Finishes every marked write: the job's file is written from the database when the
// folder's file is still the one the mark saw; the mark goes when the file agrees with
// the database, when it was changed by hand, or when the job is gone. A folder that is
// not a directory now (an unplugged disk) or a write that fails keeps its mark for the
// next start. Returns the number of files written. Logs, never throws.
std::size_t finish_interrupted(db::DbMutex& db);

}  // namespace vellano::scanner::contact_writes
