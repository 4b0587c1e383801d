/*
 * Turns records into JSON, JSON into records and query rows into records by walking compile-time
 * tuples of member pointers. Each public function fixes the record type and hands over to a
 * template that unpacks that record's tuple, and overload resolution on each member's type then
 * picks the conversion: json_value for writing, reader for parsing, column for rows. A record can
 * take a path only if that path has an overload for each of its member types, which the compiler
 * checks. The file keeps no mutable state, so calls need no particular order.
 */
#include "db/models.h"
#include "db/row_into.h"

#include <cmath>
#include <tuple>

#include "support/json.h"

namespace vellano::db::models {

namespace {

namespace sj = support::json;

// One field of a record: its JSON key and its member. Each record's table lists every
// field once, in declaration order; the writer, the strict reader and the row mapper
// (column i is field i) all walk that one table.
template <typename Record, typename Member>
struct FieldOf {
  // Kept as a bare pointer, so it must outlive the table; the tables below pass string literals,
  // which do.
  const char* name;
  Member Record::*member;
};

// Both types are deduced from the member pointer, so fields of different types give different
// FieldOf types; that is why a table is a tuple and not an array.
template <typename Record, typename Member>
constexpr FieldOf<Record, Member> field(const char* name, Member Record::*member) {
  return {name, member};
}

// Left undefined on purpose of use: a record without a specialisation fails to compile instead of
// being written with no fields.
template <typename Record>
struct Table;

template <>
struct Table<Wedding> {
  // Only read() uses this name, so it has no effect for a record that has no JSON reader.
  static constexpr const char* kName = "Wedding";
  // Order is part of the contract with the queries: id is column 0, file_count column 14 and
  // total_size_bytes column 17. The compiler cannot catch two fields of one type changing places:
  // with email_primary and phone_primary swapped, column 7 would land in the phone member. A new
  // field therefore goes in at the same position here and in the select lists.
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

template <>
struct Table<CreateWeddingInput> {
  using R = CreateWeddingInput;
  static constexpr const char* kName = "CreateWeddingInput";
  // This record goes both ways in JSON but has no row mapper, so the order here decides the key
  // order and is not tied to a query.
  static constexpr auto kFields = std::make_tuple(
      field("date", &R::date), field("time", &R::time), field("venue", &R::venue), field("hall", &R::hall),
      field("bride_name", &R::bride_name), field("groom_name", &R::groom_name),
      field("email_primary", &R::email_primary), field("phone_primary", &R::phone_primary),
      field("email_secondary", &R::email_secondary), field("phone_secondary", &R::phone_secondary),
      field("folder_path", &R::folder_path), field("folder_label", &R::folder_label));
};

template <>
struct Table<WeddingFolder> {
  using R = WeddingFolder;
  static constexpr const char* kName = "WeddingFolder";
  // The bool accessible, column 5, has a column overload but no reader overload, so this record
  // can be mapped from a row but read() would not compile for it.
  static constexpr auto kFields =
      std::make_tuple(field("id", &R::id), field("wedding_id", &R::wedding_id), field("path", &R::path),
                      field("label", &R::label), field("last_scan", &R::last_scan), field("accessible", &R::accessible));
};

template <>
struct Table<WatchedRoot> {
  using R = WatchedRoot;
  static constexpr const char* kName = "WatchedRoot";
  static constexpr auto kFields =
      std::make_tuple(field("id", &R::id), field("path", &R::path), field("added_at", &R::added_at));
};

template <>
struct Table<FileIndexEntry> {
  using R = FileIndexEntry;
  static constexpr const char* kName = "FileIndexEntry";
  // Used by the writer, the JSON reader and the row mapper alike, so renaming a key changes what
  // is accepted as well as what is sent, and moving a field changes the expected columns.
  static constexpr auto kFields = std::make_tuple(
      field("id", &R::id), field("wedding_id", &R::wedding_id), field("full_path", &R::full_path),
      field("filename", &R::filename), field("extension", &R::extension), field("size_bytes", &R::size_bytes),
      field("file_type", &R::file_type), field("indexed_at", &R::indexed_at));
};

template <>
struct Table<DiskStatus> {
  using R = DiskStatus;
  static constexpr const char* kName = "DiskStatus";
  // The two byte counts are unsigned, a type that neither reader nor column has an overload for,
  // so this table serves writing only.
  static constexpr auto kFields = std::make_tuple(
      field("id", &R::id), field("path", &R::path), field("accessible", &R::accessible), field("label", &R::label),
      field("wedding_id", &R::wedding_id), field("disk_type", &R::disk_type),
      field("total_bytes", &R::total_bytes), field("available_bytes", &R::available_bytes));
};

template <>
struct Table<ScanResult> {
  using R = ScanResult;
  static constexpr const char* kName = "ScanResult";
  // inaccessible_paths is the one list among the records; it has its own json_value overload.
  static constexpr auto kFields = std::make_tuple(
      field("wedding_id", &R::wedding_id), field("files_found", &R::files_found), field("photos", &R::photos),
      field("videos", &R::videos), field("total_bytes", &R::total_bytes),
      field("inaccessible_paths", &R::inaccessible_paths));
};

template <>
struct Table<Delivery> {
  using R = Delivery;
  static constexpr const char* kName = "Delivery";
  // selected_file_ids is a text member, so whatever it holds goes out as one JSON string, not as a
  // nested array.
  static constexpr auto kFields = std::make_tuple(
      field("id", &R::id), field("wedding_id", &R::wedding_id), field("session_id", &R::session_id),
      field("channel", &R::channel), field("file_count", &R::file_count), field("zip_size", &R::zip_size),
      field("zip_path", &R::zip_path), field("download_filename", &R::download_filename),
      field("link_url", &R::link_url), field("status", &R::status), field("error_msg", &R::error_msg),
      field("created_at", &R::created_at), field("completed_at", &R::completed_at),
      field("downloaded_at", &R::downloaded_at), field("download_count", &R::download_count),
      field("link_expires_at", &R::link_expires_at), field("reminder_sent_at", &R::reminder_sent_at),
      field("email_sent_at", &R::email_sent_at), field("email_error", &R::email_error),
      field("packaging", &R::packaging), field("selected_file_ids", &R::selected_file_ids));
};

template <>
struct Table<MessageSession> {
  using R = MessageSession;
  static constexpr const char* kName = "MessageSession";
  static constexpr auto kFields = std::make_tuple(
      field("id", &R::id), field("channel", &R::channel), field("sender_id", &R::sender_id),
      field("wedding_id", &R::wedding_id), field("state", &R::state), field("attempt_count", &R::attempt_count),
      field("created_at", &R::created_at), field("updated_at", &R::updated_at),
      field("wedding_label", &R::wedding_label));
};

template <>
struct Table<Message> {
  using R = Message;
  static constexpr const char* kName = "Message";
  static constexpr auto kFields =
      std::make_tuple(field("id", &R::id), field("session_id", &R::session_id), field("direction", &R::direction),
                      field("content", &R::content), field("created_at", &R::created_at));
};

template <>
struct Table<ActivityEntry> {
  using R = ActivityEntry;
  static constexpr const char* kName = "ActivityEntry";
  static constexpr auto kFields = std::make_tuple(
      field("id", &R::id), field("wedding_id", &R::wedding_id), field("delivery_id", &R::delivery_id),
      field("event_type", &R::event_type), field("message", &R::message), field("created_at", &R::created_at),
      field("wedding_label", &R::wedding_label));
};

template <>
struct Table<AuditEntry> {
  using R = AuditEntry;
  static constexpr const char* kName = "AuditEntry";
  static constexpr auto kFields = std::make_tuple(
      field("id", &R::id), field("actor", &R::actor), field("action", &R::action),
      field("wedding_id", &R::wedding_id), field("resource_id", &R::resource_id), field("details", &R::details),
      field("created_at", &R::created_at), field("wedding_label", &R::wedding_label));
};

template <>
struct Table<WeddingSearchResult> {
  using R = WeddingSearchResult;
  static constexpr const char* kName = "WeddingSearchResult";
  // The first field is itself a record, so the result is a nested object under "wedding" with
  // "score" beside it, not the job's keys merged with the score.
  static constexpr auto kFields = std::make_tuple(field("wedding", &R::wedding), field("score", &R::score));
};

// ---- writing: an optional without a value is null; JSON has no form for NaN or the
// infinities, so such a float is written as null too.

template <typename Record>
OJson write(const Record& v);

// Fallback for strings, integers and booleans. An int64 matches it exactly and so is not converted
// to the double overload, which would round sizes above 2^53.
template <typename T>
OJson json_value(const T& v) {
  return OJson(v);
}

// Wins over the template for a double because a non-template is preferred when both match equally
// well.
OJson json_value(double v) { return std::isfinite(v) ? OJson(v) : OJson(nullptr); }

// Calls back into write(), hence the declaration above. The recursion stops one level down, since
// Wedding has no record among its fields.
OJson json_value(const Wedding& v) { return write(v); }

// Unwraps and chooses again by the inner type. The key stays in the object either way: a job
// without a hall gives "hall": null, so the front end sees the same set of keys for each job.
template <typename T>
OJson json_value(const std::optional<T>& v) {
  return v ? json_value(*v) : OJson(nullptr);
}

OJson json_value(const std::vector<std::string>& v) {
  // Starting from array() makes an empty list come out as []; a default-constructed value would
  // stay null.
  OJson out = OJson::array();
  for (const auto& item : v) out.push_back(item);
  return out;
}

template <typename Record>
OJson write(const Record& v) {
  OJson o = OJson::object();
  // The comma fold runs left to right and an ordered_json keeps insertion order, which together
  // give declaration order. A key listed twice would not fail: the second assignment would replace
  // the first value.
  std::apply([&](const auto&... f) { ((o[f.name] = json_value(v.*(f.member))), ...); }, Table<Record>::kFields);
  return o;
}

// ---- strict reading, through the support::json field readers.

sj::Field reader(const char* name, std::string& out) { return sj::req_string(name, out); }
// The member's type alone decides whether a field is required or optional, so making a member
// optional in the header also relaxes the JSON reader.
sj::Field reader(const char* name, std::optional<std::string>& out) { return sj::opt_string(name, out); }
sj::Field reader(const char* name, std::int64_t& out) { return sj::req_i64(name, out); }
sj::Field reader(const char* name, std::optional<std::int64_t>& out) { return sj::opt_i64(name, out); }

// Works in two steps: each field is first bound to its member of r, then read_struct walks the
// input and fills r through those bindings. If it throws, r is lost with the stack frame and the
// caller gets no partly read record.
template <typename Record>
Record read(const Json& v) {
  Record r;
  // The bindings refer to members of this local r, so r must stay in place until read_struct has
  // returned. Braces keep the pack in table order.
  const std::vector<sj::Field> fields = std::apply(
      [&](const auto&... f) { return std::vector<sj::Field>{reader(f.name, r.*(f.member))...}; },
      Table<Record>::kFields);
  sj::read_struct(v, Table<Record>::kName, fields);
  return r;
}

// ---- reading a query row: column i is field i.

void column(const Statement& row, int i, std::string& out) { out = row.text(i); }
void column(const Statement& row, int i, std::optional<std::string>& out) { out = row.opt_text(i); }
void column(const Statement& row, int i, std::int64_t& out) { out = row.int64(i); }
void column(const Statement& row, int i, std::optional<std::int64_t>& out) { out = row.opt_int64(i); }
// Any non-zero integer counts as true: 1, 2 and -1 all give true.
void column(const Statement& row, int i, bool& out) { out = row.int64(i) != 0; }

// Assigns field by field with no rollback: if column 3 throws, fields 0 to 2 already hold the new
// row and the rest keep their old values.
template <typename Record>
void map_row_into(const Statement& row, Record& r) {
  int i = 0;
  // i++ is safe here because the comma operator finishes one field before it starts the next.
  // Columns beyond the last field are not looked at, so a query may select extra ones at the end.
  std::apply([&](const auto&... f) { (column(row, i++, r.*(f.member)), ...); }, Table<Record>::kFields);
}

// Maps into a fresh local, so a conversion error leaves the caller with no half-filled record,
// unlike map_row_into.
template <typename Record>
Record map_row(const Statement& row) {
  Record r;
  map_row_into(row, r);
  return r;
}

}  // namespace

// These overloads are the outside way in to the templates above, which are local to this file; a
// new record needs its table and an overload here.
OJson to_json(const Wedding& v) { return write(v); }
OJson to_json(const CreateWeddingInput& v) { return write(v); }
OJson to_json(const WeddingFolder& v) { return write(v); }
OJson to_json(const WatchedRoot& v) { return write(v); }
OJson to_json(const FileIndexEntry& v) { return write(v); }
OJson to_json(const DiskStatus& v) { return write(v); }
OJson to_json(const ScanResult& v) { return write(v); }
OJson to_json(const Delivery& v) { return write(v); }
OJson to_json(const MessageSession& v) { return write(v); }
OJson to_json(const Message& v) { return write(v); }
OJson to_json(const ActivityEntry& v) { return write(v); }
OJson to_json(const AuditEntry& v) { return write(v); }
OJson to_json(const WeddingSearchResult& v) { return write(v); }

// These three records hold only strings, int64 values and optionals of them, the types reader()
// covers.
Wedding wedding_from_json(const Json& v) { return read<Wedding>(v); }
CreateWeddingInput create_wedding_input_from_json(const Json& v) { return read<CreateWeddingInput>(v); }
FileIndexEntry file_index_entry_from_json(const Json& v) { return read<FileIndexEntry>(v); }

Wedding wedding_from_row(const Statement& row) { return map_row<Wedding>(row); }
// Overwrites all 18 fields, so a record used again for the next row keeps nothing from the last
// one; after an error it may hold a mix of both.
void wedding_into(const Statement& row, Wedding& out) { map_row_into(row, out); }
WeddingFolder wedding_folder_from_row(const Statement& row) { return map_row<WeddingFolder>(row); }
// Expects eight columns from id to indexed_at, with size_bytes, the one integer, at column 5.
FileIndexEntry file_index_entry_from_row(const Statement& row) { return map_row<FileIndexEntry>(row); }

}  // namespace vellano::db::models
