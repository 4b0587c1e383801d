// What the file index holds: which files a scan indexes and under which file_type.
//
// A file is classified by its lower-cased extension (db/file_types.h gives the words);
// some names are never indexed, and files outside the photo, video and document classes
// are indexed only in presets that keep them. The scan itself (walk, batches, clean-up)
// is scanner/scan.h; reading, deleting and restoring rows is scanner/file_index.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/connection.h"

namespace vellano::scanner {

// The class of a lower-cased extension: "photo", "video", "document" (pdf) or "file".
std::string_view classify_extension(std::string_view extension);

// The extension after the last "." of a file name, lower-cased; "" when there is none.
std::string file_extension(std::string_view filename);

// Names never indexed: a leading ".", and (any letter case) "contact.json",
// ".vellano.json", ".ds_store", "thumbs.db", "desktop.ini".
bool is_left_out_name(std::string_view filename);

// Whether files outside the photo, video and document classes are indexed for the (raw)
// preset: not for "wedding" and "photo", yes for every other preset.
bool indexes_other_files(std::string_view preset);

// The file_type a scan gives the named file, or none when the scan leaves it out.
std::optional<std::string> indexed_file_type(std::string_view filename, bool other_files);

// The normalised workspace preset stored in the settings; "wedding" when the setting is
// missing or cannot be read (the failure is logged). Caller holds the database mutex.
std::string stored_preset(db::Connection& conn);

}  // namespace vellano::scanner
