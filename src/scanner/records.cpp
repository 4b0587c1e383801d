/*
 * Converts the scanner's records to JSON, and file index entries also back from JSON or a database
 * row. Each record has a table that pairs field names with member pointers, and the shared
 * templates in db/record_fields.h do the work from that table. A member left out of its table is
 * therefore not carried over, and the compiler does not report it.
 */
#include "scanner/records.h"

#include <tuple>

#include "db/record_fields.h"

namespace vellano::scanner {

namespace {

using db::record_fields::field;

// The table is passed as a type and never instantiated. Record names the struct the templates
// handle, and R merely shortens the member pointers.
struct WatchedRootTable {
  using Record = WatchedRoot;
  using R = WatchedRoot;
  static constexpr const char* kName = "WatchedRoot";
  // A tuple rather than an array, because member pointers of different types cannot share one
  // element type.
  static constexpr auto kFields =
      std::make_tuple(field("id", &R::id), field("path", &R::path), field("added_at", &R::added_at));
};

// This one list serves writing, reading and row reading, so a change to a name or to the order has
// to suit all three uses.
struct FileIndexEntryTable {
  using Record = FileIndexEntry;
  using R = FileIndexEntry;
  static constexpr const char* kName = "FileIndexEntry";
  static constexpr auto kFields = std::make_tuple(
      field("id", &R::id), field("wedding_id", &R::wedding_id), field("full_path", &R::full_path),
      field("filename", &R::filename), field("extension", &R::extension), field("size_bytes", &R::size_bytes),
      field("file_type", &R::file_type), field("indexed_at", &R::indexed_at));
};

struct DiskStatusTable {
  using Record = DiskStatus;
  using R = DiskStatus;
  static constexpr const char* kName = "DiskStatus";
  static constexpr auto kFields = std::make_tuple(
      field("id", &R::id), field("path", &R::path), field("accessible", &R::accessible), field("label", &R::label),
      field("wedding_id", &R::wedding_id), field("disk_type", &R::disk_type),
      field("total_bytes", &R::total_bytes), field("available_bytes", &R::available_bytes));
};

struct ScanResultTable {
  using Record = ScanResult;
  using R = ScanResult;
  static constexpr const char* kName = "ScanResult";
  static constexpr auto kFields = std::make_tuple(
      field("wedding_id", &R::wedding_id), field("files_found", &R::files_found), field("photos", &R::photos),
      field("videos", &R::videos), field("total_bytes", &R::total_bytes),
      field("inaccessible_paths", &R::inaccessible_paths));
};

}  // namespace

// The overload is picked by the record's type, and each one names its table explicitly. The
// ordered JSON type keeps keys in the order they are inserted instead of sorting them.
nlohmann::ordered_json to_json(const WatchedRoot& v) { return db::record_fields::write<WatchedRootTable>(v); }
nlohmann::ordered_json to_json(const FileIndexEntry& v) { return db::record_fields::write<FileIndexEntryTable>(v); }
nlohmann::ordered_json to_json(const DiskStatus& v) { return db::record_fields::write<DiskStatusTable>(v); }
nlohmann::ordered_json to_json(const ScanResult& v) { return db::record_fields::write<ScanResultTable>(v); }

FileIndexEntry file_index_entry_from_json(const nlohmann::json& v) {
  return db::record_fields::read<FileIndexEntryTable>(v);
}

// The row is taken as const and is not advanced here, so the caller must already have stepped the
// statement onto a row.
FileIndexEntry file_index_entry_from_row(const db::Statement& row) {
  return db::record_fields::read_row<FileIndexEntryTable>(row);
}

}  // namespace vellano::scanner
