// The records of a job as the program passes them around and gives them to the front
// end: the job, the form that creates one, a folder of a job and a job found by a search.
// Each has its JSON form (db/record_fields.h: keys in field order, an optional without a
// value as null); the job and the creation form have strict readers of what the front end
// sends; the job and its folder have row mappers over a row whose columns are the fields
// in order. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/connection.h"

namespace vellano::wedding {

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

struct WeddingSearchResult {
  Wedding wedding;
  double score = 0.0;
};

nlohmann::ordered_json to_json(const Wedding& v);
nlohmann::ordered_json to_json(const CreateWeddingInput& v);
nlohmann::ordered_json to_json(const WeddingFolder& v);
nlohmann::ordered_json to_json(const WeddingSearchResult& v);  // the whole job nested, a score that is no number as null

// Readers: throw support::Error with the support::json wording.
Wedding wedding_from_json(const nlohmann::json& v);
CreateWeddingInput create_wedding_input_from_json(const nlohmann::json& v);

// Row mappers: column i of the current row is field i. Throw the database layer's
// conversion error for a column of the wrong kind; a boolean is an integer, 0 for false.
Wedding wedding_from_row(const db::Statement& row);
WeddingFolder wedding_folder_from_row(const db::Statement& row);

// The job of the current row into a record already in place, for a list sized before it
// is filled; on a conversion error `out` holds the fields mapped before the failing
// column.
void wedding_into(const db::Statement& row, Wedding& out);

}  // namespace vellano::wedding
