// Reading a job's file index, and removing and restoring single rows.
//
// A file belongs to a job when it lies inside one of the job's folders and not inside
// another job's folder nested in that folder; a job without folders keeps every file
// that lies in no other job's folder. Containment is decided on canonical paths at a "/"
// boundary.
//
// Functions taking db::DbMutex& lock it themselves, for each database step, and touch
// the disk between the steps: the caller must not hold the mutex. Functions taking
// db::Connection& run on the caller's hold of the mutex and touch no file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "scanner/records.h"

namespace vellano::scanner {

// The job's own folder paths as stored (others = false) or those of every other job
// (others = true). Unreadable rows are skipped; a query that cannot be prepared or run
// throws its database error (an empty list would silently change a listing or a scan).
// Caller holds the mutex.
std::vector<std::string> folder_paths_for_wedding(db::Connection& conn, const std::string& wedding_id,
                                                  bool others);

// Each path canonicalised with auto_import::canonical_folder_path (the stored text when
// it cannot be), in the same order: the one form in which folder rows are compared with
// file paths. A form is reused for up to 10 s while the folder scope generation stays
// the same. Touches the disk: the caller must not hold the mutex.
std::vector<std::string> canonical_folders(const std::vector<std::string>& paths);

// The one upsert of a file_index row, values ?1 to ?9: id, wedding_id, full_path,
// filename, extension, size_bytes, file_type, indexed_at, mtime_ns (the file's
// modification time in nanoseconds; NULL when the writer did not read it, which makes the
// next scan write the row again). An existing row of the same full_path keeps its id and
// takes every other value (a scan writes the same name, extension and type for the same
// path, so for it only job, size, times move).
inline constexpr const char* kFileIndexUpsert =
    "INSERT INTO file_index (id, wedding_id, full_path, filename, extension, size_bytes, "
    "file_type, indexed_at, mtime_ns) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT(full_path) DO UPDATE SET wedding_id = excluded.wedding_id, "
    "filename = excluded.filename, extension = excluded.extension, "
    "size_bytes = excluded.size_bytes, file_type = excluded.file_type, "
    "indexed_at = excluded.indexed_at, mtime_ns = excluded.mtime_ns";

// kFileIndexUpsert for rows rows in one statement, each row taking the same nine values
// in the same order, the values of row k (from 0) numbered ?(9k + 1) to ?(9k + 9). A
// statement per row pays SQLite's statement set-up (and a statement journal) per row;
// a scan writes tens of rows per statement. Each row takes the conflict rule of the one
// upsert. rows is at least 1.
std::string file_index_upsert_rows(std::size_t rows);

// The same many-row insert with no conflict rule of its own: a row whose id or full_path
// is already in the index is left out (the statement's change count tells that one was).
// For rows new to the index, which a writer then counts into the job figures itself.
std::string file_index_insert_new_rows(std::size_t rows);

// The delete of rows rows whose file is gone, each row given by its id, full path and
// indexed_at (?(3k + 1) to ?(3k + 3) for row k from 0): a row is deleted only while it
// still has that path and time stamp (a scan running meanwhile may have refreshed it).
// Returns wedding_id, file_type and size_bytes of each deleted row, for a writer that
// keeps the job figures itself. rows is at least 1.
std::string file_index_delete_rows(std::size_t rows);

// Whether a canonical file path belongs to a job with the given canonical own folders and
// other jobs' canonical folders (see the file comment). Pure.
bool belongs_to_job(std::string_view path, const std::vector<std::string>& own_folders,
                    const std::vector<std::string>& other_folders);

// The job's index rows that belong to it, sorted by file name in byte order ("B.jpg"
// before "a.jpg"). Throws the database error of the row query. Locks the mutex itself
// and canonicalises paths without it, each folder once per call (a row's canonical path
// is its folder's canonical path and its own name: the index holds no links): the caller
// must not hold the mutex.
std::vector<FileIndexEntry> get_files_for_wedding(db::DbMutex& db,
                                                  const std::string& wedding_id);

// The one index row with that id when it is the job's and belongs to it by the listing's
// containment rule; none otherwise. Throws the database error. Locks the mutex itself:
// the caller must not hold it.
std::optional<FileIndexEntry> get_file_for_wedding(db::DbMutex& db, const std::string& wedding_id,
                                                   const std::string& file_id);

// Deletes one index row and returns it; the file on disk stays. When it was the job's
// last row the job's status becomes "indexed". No row of that id: "Dosya kaydı
// bulunamadı". Every other database error, also of the row read, is thrown with its own
// text. Caller holds the mutex.
FileIndexEntry delete_file_index_entry(db::Connection& conn, const std::string& file_id);

// Checks a row the studio wants back and builds it from the disk: the path must name an
// existing regular file (not a link) that belongs to the job and that a scan indexes
// under the stored preset. The result keeps the caller's id and job, takes the canonical
// path, name, extension, type and size from the disk and is stamped now. Anything else
// is refused with a Turkish support::Error. Locks the mutex itself for its reads: the
// caller must not hold it.
FileIndexEntry prepare_restore(db::DbMutex& db, const FileIndexEntry& claimed);

// Writes a row made by prepare_restore (an existing row of the same path keeps its id
// and takes every other value) and sets the job's status to "ready". Refuses an id that
// belongs to a row of another path. Caller holds the mutex.
void write_restored_entry(db::Connection& conn, const FileIndexEntry& row);

// prepare_restore, then write_restored_entry under one hold of the mutex. The caller
// must not hold the mutex.
void restore_file_index_entry(db::DbMutex& db, const FileIndexEntry& claimed);

}  // namespace vellano::scanner
