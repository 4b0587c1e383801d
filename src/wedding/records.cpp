/*
 * Converts job records to JSON, from JSON and from database rows by means of one field table per
 * record. Each table is a compile-time tuple pairing a key with a member pointer, and the
 * functions at the end only choose which table the templates of db/record_fields.h work from.
 * Tuple order is therefore the JSON key order and, for the job and its folder, the column order
 * too. A member added to a record is not carried until its table lists it.
 */
#include "wedding/records.h"

#include <tuple>

#include "db/record_fields.h"

namespace vellano::wedding {

namespace {

using db::record_fields::field;

struct WeddingTable {
  using Record = Wedding;
  static constexpr const char* kName = "Wedding";
  // Row columns are matched by position, so this order must equal that of the repository's SELECT
  // list: counting from 0, time is column 2, file_count column 14 and total_size_bytes column 17.
  // Swapping two text fields of one type here would raise no error and mix up their values.
  static constexpr auto kFields = std::make_tuple(
      field("id", &Wedding::id), field("date", &Wedding::date), field("time", &Wedding::time),
      field("venue", &Wedding::venue), field("hall", &Wedding::hall), field("bride_name", &Wedding::bride_name),
      field("groom_name", &Wedding::groom_name), field("email_primary", &Wedding::email_primary),
      field("phone_primary", &Wedding::phone_primary), field("email_secondary", &Wedding::email_secondary),
      field("phone_secondary", &Wedding::phone_secondary), field("status", &Wedding::status),
      field("created_at", &Wedding::created_at), field("updated_at", &Wedding::updated_at),
      field("file_count", &Wedding::file_count), field("photo_count", &Wedding::photo_count),
      field("video_count", &Wedding::video_count), field("total_size_bytes", &Wedding::total_size_bytes));
};

struct CreateWeddingInputTable {
  using Record = CreateWeddingInput;
  using R = CreateWeddingInput;
  static constexpr const char* kName = "CreateWeddingInput";
  // No row is mapped through this table, so its order shapes only the JSON.
  static constexpr auto kFields = std::make_tuple(
      field("date", &R::date), field("time", &R::time), field("venue", &R::venue), field("hall", &R::hall),
      field("bride_name", &R::bride_name), field("groom_name", &R::groom_name),
      field("email_primary", &R::email_primary), field("phone_primary", &R::phone_primary),
      field("email_secondary", &R::email_secondary), field("phone_secondary", &R::phone_secondary),
      field("folder_path", &R::folder_path), field("folder_label", &R::folder_label));
};

struct WeddingFolderTable {
  using Record = WeddingFolder;
  using R = WeddingFolder;
  static constexpr const char* kName = "WeddingFolder";
  // Tied by position to the folder SELECT in the repository: accessible is column 5, stored there
  // as 0 or 1.
  static constexpr auto kFields =
      std::make_tuple(field("id", &R::id), field("wedding_id", &R::wedding_id), field("path", &R::path),
                      field("label", &R::label), field("last_scan", &R::last_scan), field("accessible", &R::accessible));
};

struct WeddingSearchResultTable {
  using Record = WeddingSearchResult;
  using R = WeddingSearchResult;
  static constexpr const char* kName = "WeddingSearchResult";
  static constexpr auto kFields = std::make_tuple(field("wedding", &R::wedding), field("score", &R::score));
};

}  // namespace

nlohmann::ordered_json to_json(const Wedding& v) { return db::record_fields::write<WeddingTable>(v); }
nlohmann::ordered_json to_json(const CreateWeddingInput& v) {
  return db::record_fields::write<CreateWeddingInputTable>(v);
}
nlohmann::ordered_json to_json(const WeddingFolder& v) { return db::record_fields::write<WeddingFolderTable>(v); }
nlohmann::ordered_json to_json(const WeddingSearchResult& v) {
  return db::record_fields::write<WeddingSearchResultTable>(v);
}

Wedding wedding_from_json(const nlohmann::json& v) { return db::record_fields::read<WeddingTable>(v); }
CreateWeddingInput create_wedding_input_from_json(const nlohmann::json& v) {
  return db::record_fields::read<CreateWeddingInputTable>(v);
}

Wedding wedding_from_row(const db::Statement& row) { return db::record_fields::read_row<WeddingTable>(row); }
WeddingFolder wedding_folder_from_row(const db::Statement& row) {
  return db::record_fields::read_row<WeddingFolderTable>(row);
}
// Shares its table with wedding_from_row, so a listing and a single lookup cannot map columns
// differently.
void wedding_into(const db::Statement& row, Wedding& out) { db::record_fields::read_row_into<WeddingTable>(row, out); }

}  // namespace vellano::wedding
