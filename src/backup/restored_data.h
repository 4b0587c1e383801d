// What a restore checks and mends in the database file it is about to put in place.
//
// A backup is outside input: it may come from another computer, an older release, or a
// hand that edited it. It may carry data only, never code (a trigger or a view runs on
// every later write or read) and never a stored path that this machine should trust.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "db/connection.h"

namespace vellano::backup {

inline constexpr const char* kForeignSchemaText =
    "Yedek veritabanı bu programın tanımadığı nesneler (tetikleyici, görünüm veya bilinmeyen tablo) içeriyor; "
    "geri yüklenmedi";

// Refuses (support::Error kForeignSchemaText) a database holding any trigger or view, a
// virtual table, or a table or index that no release of the program creates. SQLite's own
// sqlite_autoindex_*, sqlite_sequence and sqlite_stat* are allowed. Reads only; run it
// before anything else opens the file with the schema steps.
void check_schema_is_ours(db::Connection& conn);

// What mend_stored_paths changed.
struct PathMends {
  std::int64_t packages_cleared = 0;
  std::int64_t index_rows_removed = 0;
  bool profile_picture_dropped = false;
};

// Makes the stored paths of a restored database safe on this machine, in one transaction:
// a ZIP delivery's package path outside `data_dir`/deliveries, and a direct delivery's
// file outside its job's folders, become NULL (the package is built again when needed);
// file index rows outside their job's folders are removed; a profile picture outside
// `data_dir` is dropped. Never refuses. Throws the database error.
PathMends mend_stored_paths(db::Connection& conn, const std::filesystem::path& data_dir);

}  // namespace vellano::backup
