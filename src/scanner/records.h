// The records of the folder scan as the program passes them around and gives them to the
// front end: a watched root, one indexed file, the state of a disk and the outcome of a
// scan. Each has its JSON form (db/record_fields.h: keys in field order, an optional
// without a value as null); an indexed file also has a strict reader of what the front end
// sends and a row mapper over a row whose columns are its fields in order. Pure; any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.h"

namespace vellano::scanner {

struct WatchedRoot {
  std::string id;
  std::string path;
  std::string added_at;
};

struct FileIndexEntry {
  std::string id;
  std::string wedding_id;
  std::string full_path;
  std::string filename;
  std::string extension;
  std::int64_t size_bytes = 0;
  std::string file_type;
  std::string indexed_at;
};

struct DiskStatus {
  std::optional<std::string> id;
  std::string path;
  bool accessible = false;
  std::optional<std::string> label;
  std::optional<std::string> wedding_id;
  std::string disk_type;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> available_bytes;
};

struct ScanResult {
  std::string wedding_id;
  std::uint64_t files_found = 0;
  std::uint64_t photos = 0;
  std::uint64_t videos = 0;
  std::uint64_t total_bytes = 0;
  std::vector<std::string> inaccessible_paths;
};

nlohmann::ordered_json to_json(const WatchedRoot& v);
nlohmann::ordered_json to_json(const FileIndexEntry& v);
nlohmann::ordered_json to_json(const DiskStatus& v);
nlohmann::ordered_json to_json(const ScanResult& v);

// Throws support::Error with the support::json wording.
FileIndexEntry file_index_entry_from_json(const nlohmann::json& v);

// Column i of the current row is field i. Throws the database layer's conversion error
// for a column of the wrong kind.
FileIndexEntry file_index_entry_from_row(const db::Statement& row);

}  // namespace vellano::scanner
