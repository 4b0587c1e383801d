// The plain records the subsystems pass to one another and return to the front end.
//
// Writers give one JSON object per record: keys are the field names in declaration order,
// an optional field without a value is written as null. Readers (for the three records
// the front end sends) are strict and fail with the support::json wording. Row mappers
// read a query row whose columns are the record's fields in declaration order. One field
// table per record (models.cpp) drives all three, so they cannot disagree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.h"

namespace vellano::db::models {

using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;

// The job statuses the program writes itself: a new job, a job whose folders were scanned
// and hold no file (or whose last file was removed), and a scanned job with files. Other
// statuses come from the front end and are stored as given.
inline constexpr std::string_view kJobPending = "pending";
inline constexpr std::string_view kJobIndexed = "indexed";
inline constexpr std::string_view kJobReady = "ready";

struct Wedding {
  std::string id;
  std::string date;
  std::optional<std::string> time;
  std::string venue;
  std::optional<std::string> hall;
  std::optional<std::string> bride_name;
  std::optional<std::string> groom_name;
  std::string email_primary;
  std::string phone_primary;
  std::optional<std::string> email_secondary;
  std::optional<std::string> phone_secondary;
  std::string status;
  std::string created_at;
  std::string updated_at;
  std::optional<std::int64_t> file_count;
  std::optional<std::int64_t> photo_count;
  std::optional<std::int64_t> video_count;
  std::optional<std::int64_t> total_size_bytes;
};

struct CreateWeddingInput {
  std::string date;
  std::optional<std::string> time;
  std::string venue;
  std::optional<std::string> hall;
  std::optional<std::string> bride_name;
  std::optional<std::string> groom_name;
  std::string email_primary;
  std::string phone_primary;
  std::optional<std::string> email_secondary;
  std::optional<std::string> phone_secondary;
  std::optional<std::string> folder_path;
  std::optional<std::string> folder_label;
};

struct WeddingFolder {
  std::string id;
  std::string wedding_id;
  std::string path;
  std::optional<std::string> label;
  std::optional<std::string> last_scan;
  bool accessible = true;
};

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

struct MessageSession {
  std::string id;
  std::string channel;
  std::string sender_id;
  std::optional<std::string> wedding_id;
  std::string state;
  std::int64_t attempt_count = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> wedding_label;
};

struct Message {
  std::string id;
  std::string session_id;
  std::string direction;
  std::string content;
  std::string created_at;
};

struct ActivityEntry {
  std::string id;
  std::optional<std::string> wedding_id;
  std::optional<std::string> delivery_id;
  std::string event_type;
  std::string message;
  std::string created_at;
  std::optional<std::string> wedding_label;
};

struct AuditEntry {
  std::string id;
  std::string actor;
  std::string action;
  std::optional<std::string> wedding_id;
  std::optional<std::string> resource_id;
  std::string details;
  std::string created_at;
  std::optional<std::string> wedding_label;
};

struct WeddingSearchResult {
  Wedding wedding;
  double score = 0.0;
};

// Writers.
OJson to_json(const Wedding& v);
OJson to_json(const CreateWeddingInput& v);
OJson to_json(const WeddingFolder& v);
OJson to_json(const WatchedRoot& v);
OJson to_json(const FileIndexEntry& v);
OJson to_json(const DiskStatus& v);
OJson to_json(const ScanResult& v);
OJson to_json(const Delivery& v);
OJson to_json(const MessageSession& v);
OJson to_json(const Message& v);
OJson to_json(const ActivityEntry& v);
OJson to_json(const AuditEntry& v);
OJson to_json(const WeddingSearchResult& v);

// A list of records as a JSON array.
template <typename T>
OJson to_json_list(const std::vector<T>& items) {
  OJson out = OJson::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// Readers: throw support::Error with the reader's wording.
Wedding wedding_from_json(const Json& v);
CreateWeddingInput create_wedding_input_from_json(const Json& v);
FileIndexEntry file_index_entry_from_json(const Json& v);

// Row mappers: column i of the current row is field i. Throw the database layer's
// conversion error for a column of the wrong kind; a boolean is an integer, 0 for false.
Wedding wedding_from_row(const Statement& row);
WeddingFolder wedding_folder_from_row(const Statement& row);
FileIndexEntry file_index_entry_from_row(const Statement& row);

}  // namespace vellano::db::models
