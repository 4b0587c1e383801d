// ctest-labels: storage
#include "db/record_fields.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <optional>
#include <utility>

#include "activity/records.h"
#include "audit/records.h"
#include "delivery/records.h"
#include "mail/records.h"
#include "scanner/records.h"
#include "support/error.h"
#include "support/temp_home.h"
#include "wedding/records.h"

namespace vellano::db {

using activity::ActivityEntry;
using audit::AuditEntry;
using delivery::Delivery;
using mail::Message;
using mail::MessageSession;
using record_fields::to_json_list;
using scanner::DiskStatus;
using scanner::file_index_entry_from_json;
using scanner::file_index_entry_from_row;
using scanner::FileIndexEntry;
using scanner::ScanResult;
using scanner::WatchedRoot;
using wedding::create_wedding_input_from_json;
using wedding::CreateWeddingInput;
using wedding::Wedding;
using wedding::wedding_folder_from_row;
using wedding::wedding_from_json;
using wedding::wedding_from_row;
using wedding::WeddingFolder;
using wedding::WeddingSearchResult;
using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;

namespace {

using ::testing::ElementsAreArray;

// ordered_json iterates in insertion order, so the result shows the order in which to_json wrote
// the fields. A plain nlohmann::json would sort its keys and hide that order, so the parameter
// type matters.
std::vector<std::string> keys(const OJson& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

// The 18 names serve as the expected key order of a written wedding and as the recipe for its
// array form, where a position takes the place of a name. Moving a name here therefore changes
// what the array cases of the readers feed in.
const std::vector<std::string> kWeddingFields = {
    "id",         "date",          "time",          "venue",           "hall",
    "bride_name", "groom_name",    "email_primary", "phone_primary",   "email_secondary",
    "phone_secondary", "status",   "created_at",    "updated_at",      "file_count",
    "photo_count", "video_count",  "total_size_bytes"};

// ElementsAreArray compares order as well as count, so a field that is added, dropped or moved in
// a writer fails here until the list is changed with it. Default-constructed records are enough,
// because an unset field must still appear under its key.
TEST(ModelWriters, KeysAreTheFieldsInDeclarationOrder) {
  struct Case {
    const char* record;
    OJson json;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"Wedding", to_json(Wedding{}), kWeddingFields},
      {"CreateWeddingInput", to_json(CreateWeddingInput{}),
       {"date", "time", "venue", "hall", "bride_name", "groom_name", "email_primary",
        "phone_primary", "email_secondary", "phone_secondary", "folder_path", "folder_label"}},
      {"WeddingFolder", to_json(WeddingFolder{}),
       {"id", "wedding_id", "path", "label", "last_scan", "accessible"}},
      {"WatchedRoot", to_json(WatchedRoot{}), {"id", "path", "added_at"}},
      {"FileIndexEntry", to_json(FileIndexEntry{}),
       {"id", "wedding_id", "full_path", "filename", "extension", "size_bytes", "file_type",
        "indexed_at"}},
      {"DiskStatus", to_json(DiskStatus{}),
       {"id", "path", "accessible", "label", "wedding_id", "disk_type", "total_bytes",
        "available_bytes"}},
      {"ScanResult", to_json(ScanResult{}),
       {"wedding_id", "files_found", "photos", "videos", "total_bytes", "inaccessible_paths"}},
      {"Delivery", to_json(Delivery{}),
       {"id", "wedding_id", "session_id", "channel", "file_count", "zip_size", "zip_path",
        "download_filename", "link_url", "status", "error_msg", "created_at", "completed_at",
        "downloaded_at", "download_count", "link_expires_at", "reminder_sent_at", "email_sent_at",
        "email_error", "packaging", "selected_file_ids"}},
      {"MessageSession", to_json(MessageSession{}),
       {"id", "channel", "sender_id", "wedding_id", "state", "attempt_count", "created_at",
        "updated_at", "wedding_label"}},
      {"Message", to_json(Message{}), {"id", "session_id", "direction", "content", "created_at"}},
      {"ActivityEntry", to_json(ActivityEntry{}),
       {"id", "wedding_id", "delivery_id", "event_type", "message", "created_at", "wedding_label"}},
      {"AuditEntry", to_json(AuditEntry{}),
       {"id", "actor", "action", "wedding_id", "resource_id", "details", "created_at",
        "wedding_label"}},
      {"WeddingSearchResult", to_json(WeddingSearchResult{}), {"wedding", "score"}},
  };
  for (const auto& c : cases) EXPECT_THAT(keys(c.json), ElementsAreArray(c.fields)) << c.record;
}

// The secondary email, the secondary phone and the four count and size fields are left unset on
// purpose: the null checks below rely on that. Filling one of them in here would break those
// checks. The Turkish letters let the same record check that non-ASCII text passes through
// unchanged.
Wedding sample_wedding() {
  Wedding w;
  w.id = "0b6e1c1e-8f5e-4a53-9d0a-6f4f1b2f3c4d";
  w.date = "2025-06-01";
  w.time = "18:00";
  w.venue = "Çırağan Sarayı";
  w.hall = "Salon A";
  w.bride_name = "Ayşe";
  w.groom_name = "Mehmet";
  w.email_primary = "ayse@example.com";
  w.phone_primary = "+905551112233";
  w.status = "ready";
  w.created_at = "2025-01-01T10:00:00+00:00";
  w.updated_at = "2025-01-02T10:00:00.250+00:00";
  return w;
}

TEST(ModelWriters, OptionalsWithoutValueAreNullNeverMissing) {
  Wedding w = sample_wedding();
  OJson j = to_json(w);
  for (const char* k : {"file_count", "photo_count", "video_count", "total_size_bytes",
                        "email_secondary", "phone_secondary"}) {
    // Presence has to be asserted before the value is looked at: operator[] on a non-const JSON
    // object inserts a null for a key that is absent, so is_null alone would also succeed for a
    // field the writer had left out.
    ASSERT_TRUE(j.contains(k)) << k;
    EXPECT_TRUE(j[k].is_null()) << k;
  }
  EXPECT_EQ(j["hall"], "Salon A");
  EXPECT_EQ(j["venue"], "Çırağan Sarayı");

  w.file_count = 12;
  w.photo_count = 10;
  // Zero is a real count and must be written as 0; only an optional without a value becomes null.
  w.video_count = 0;
  w.total_size_bytes = std::numeric_limits<std::int64_t>::max();
  j = to_json(w);
  EXPECT_EQ(j["file_count"], 12);
  EXPECT_EQ(j["video_count"], 0);
  // The written text is searched so that each digit counts: a trip through double could not hold
  // 9223372036854775807 exactly. The closing brace in the pattern also pins the size as the last
  // field of the object.
  EXPECT_NE(j.dump().find(R"("total_size_bytes":9223372036854775807})"), std::string::npos);

  Delivery d;
  OJson dj = to_json(d);
  for (const char* k : {"session_id", "file_count", "download_count", "packaging", "selected_file_ids"}) {
    EXPECT_TRUE(dj[k].is_null()) << k;
  }
  // channel is plain text and not an optional, so when unset it is written as an empty string
  // where its optional neighbours are null.
  EXPECT_EQ(dj["channel"], "");
}

TEST(ModelWriters, BooleansAndUnsignedSizes) {
  DiskStatus unknown;
  unknown.path = "/Volumes/Arşiv";
  unknown.disk_type = "volume";
  // The unknown sizes are null while accessible, a plain bool, is still written as false.
  // Comparing the whole text pins field order, value kinds and the unescaped non-ASCII path
  // together.
  EXPECT_EQ(to_json(unknown).dump(),
            R"({"id":null,"path":"/Volumes/Arşiv","accessible":false,"label":null,)"
            R"("wedding_id":null,"disk_type":"volume","total_bytes":null,"available_bytes":null})");

  DiskStatus known = unknown;
  known.accessible = true;
  // The largest unsigned 64-bit value, 18446744073709551615, does not fit in a signed 64-bit
  // integer. It keeps its digits only if the writer stores the size as an unsigned number.
  known.total_bytes = std::numeric_limits<std::uint64_t>::max();
  known.available_bytes = 0;
  OJson j = to_json(known);
  EXPECT_TRUE(j["accessible"].is_boolean());
  EXPECT_TRUE(j["total_bytes"].is_number_unsigned());
  EXPECT_NE(j.dump().find(R"("total_bytes":18446744073709551615)"), std::string::npos);

  WeddingFolder f;
  f.accessible = false;
  EXPECT_EQ(to_json(f)["accessible"], false);
  f.accessible = true;
  // The dumped text shows a JSON true and not a 1, and that the unset required texts are empty
  // strings while label and last_scan are null.
  EXPECT_EQ(to_json(f).dump(),
            R"({"id":"","wedding_id":"","path":"","label":null,"last_scan":null,"accessible":true})");
}

TEST(ModelWriters, ScanResultListsAndCounts) {
  ScanResult r;
  r.wedding_id = "w";
  r.files_found = 3;
  r.total_bytes = std::numeric_limits<std::uint64_t>::max();
  // A list without elements is written as [] and not as null, so a consumer can iterate over it
  // without a separate check.
  EXPECT_EQ(to_json(r).dump(),
            R"({"wedding_id":"w","files_found":3,"photos":0,"videos":0,)"
            R"("total_bytes":18446744073709551615,"inaccessible_paths":[]})");
  r.inaccessible_paths = {"/a", "/b"};
  // A braced list of plain strings builds a JSON array. nlohmann would make an object of it only
  // if every element were itself a pair starting with a string.
  EXPECT_EQ(to_json(r)["inaccessible_paths"], OJson({"/a", "/b"}));
}

TEST(ModelWriters, SearchResultNestsTheWholeWedding) {
  // Aggregate initialisation follows declaration order, wedding first and then score. 0.875 is 7/8
  // and exact in binary, so it adds no rounding of its own.
  WeddingSearchResult r{sample_wedding(), 0.875};
  OJson j = to_json(r);
  EXPECT_THAT(keys(j), ElementsAreArray({"wedding", "score"}));
  EXPECT_THAT(keys(j["wedding"]), ElementsAreArray(kWeddingFields));
  EXPECT_EQ(j["wedding"], to_json(r.wedding));
  EXPECT_DOUBLE_EQ(j["score"].get<double>(), 0.875);

  // JSON has no form for NaN or infinity. The check is on the value in memory, before any dump, so
  // the null has to come from the writer itself and not from the serialiser's own replacement of
  // such numbers.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    r.score = bad;
    EXPECT_TRUE(to_json(r)["score"].is_null());
  }
}

TEST(ModelWriters, ListsAreArraysOfObjects) {
  // An empty vector must still give an array, which callers can tell apart from null.
  EXPECT_EQ(to_json_list(std::vector<WatchedRoot>{}).dump(), "[]");
  EXPECT_EQ(to_json_list(std::vector<WatchedRoot>{{"1", "/a", "t"}, {"2", "/b", "u"}}).dump(),
            R"([{"id":"1","path":"/a","added_at":"t"},{"id":"2","path":"/b","added_at":"u"}])");
}

// The reader sees the command argument as parsed by the bridge.
Json arg(const OJson& o) { return Json::parse(o.dump()); }

// Only support::Error is turned into text. Any other exception, such as one thrown by the JSON
// library, passes through and fails the test, so the readers must report bad input as
// support::Error.
std::string read_error(const std::function<void()>& read) {
  try {
    read();
  } catch (const support::Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(ModelReaders, EdgeCases) {
  const Json full = arg(to_json(sample_wedding()));
  // The helpers change a copy of the full record, so each case differs from a valid one only in
  // the named field and no case affects another.
  auto without = [&](const char* key) {
    Json j = full;
    j.erase(key);
    return j;
  };
  auto with = [&](const char* key, Json v) {
    Json j = full;
    j[key] = std::move(v);
    return j;
  };
  Json as_array = Json::array();
  // The array is filled by walking kWeddingFields, because iterating over full itself would give
  // the keys in sorted order. Each lookup on the const object needs an existing key, which holds
  // because the writer emits null for unset optionals.
  for (const auto& k : kWeddingFields) as_array.push_back(full[k]);
  Json short_array = as_array;
  short_array.erase(short_array.size() - 1);
  Json long_array = as_array;
  // The nineteenth element is null, so this case shows that the length alone is enough for a
  // refusal, even when the surplus element holds nothing.
  long_array.push_back(nullptr);

  Json file = {{"id", "f"},         {"wedding_id", "w"}, {"full_path", "/a/b.jpg"},
               {"filename", "b.jpg"}, {"extension", "jpg"}, {"size_bytes", 10},
               {"file_type", "photo"}, {"indexed_at", "t"}};
  auto file_with = [&](Json size) {
    Json j = file;
    j["size_bytes"] = std::move(size);
    return j;
  };

  // Each helper returns a closure that reads only when called. The table can thus be built without
  // throwing, and the error surfaces inside read_error. The JSON is captured by copy because the
  // parameter is gone by then.
  auto wedding = [](Json v) { return [v] { wedding_from_json(v); }; };
  auto input = [](Json v) { return [v] { create_wedding_input_from_json(v); }; };
  auto entry = [](Json v) { return [v] { file_index_entry_from_json(v); }; };

  struct Case {
    const char* name;
    std::function<void()> read;
    std::string want;
  };
  // Required fields tell absent from null: the first gives a missing field error, the second an
  // invalid type. Optional ones accept both but still refuse a wrong type. Numbers are not
  // converted: 3.0 is refused although it is whole, and 9223372036854775808, one above the i64
  // maximum, is an invalid value and not an invalid type. Unknown keys are ignored. Arrays must
  // have exactly the field count, with different wording for too short and too long.
  const Case cases[] = {
      {"empty wedding", wedding(Json::object()), "missing field `id`"},
      {"empty input", input(Json::object()), "missing field `date`"},
      {"empty file entry", entry(Json::object()), "missing field `id`"},
      {"extra key", wedding(with("wedding_label", "x")), "(no error)"},
      {"hall null", wedding(with("hall", nullptr)), "(no error)"},
      {"hall absent", wedding(without("hall")), "(no error)"},
      {"file_count 3.0", wedding(with("file_count", 3.0)),
       "invalid type: floating point `3.0`, expected i64"},
      {"file_count text", wedding(with("file_count", "3")),
       R"(invalid type: string "3", expected i64)"},
      {"status missing", wedding(without("status")), "missing field `status`"},
      {"first missing in declaration order",
       wedding([&] {
         // Both updated_at and date are gone, and the error must name date, which is declared
         // earlier, although it was removed second.
         Json j = without("updated_at");
         j.erase("date");
         return j;
       }()),
       "missing field `date`"},
      {"key case matters", wedding([&] {
         // ID counts as an unknown key and is ignored, so it cannot stand in for the missing id.
         Json j = without("id");
         j["ID"] = "x";
         return j;
       }()),
       "missing field `id`"},
      {"venue null", wedding(with("venue", nullptr)), "invalid type: null, expected a string"},
      {"optional text of wrong type", wedding(with("bride_name", 5)),
       "invalid type: integer `5`, expected a string"},
      {"negative size", entry(file_with(-5)), "(no error)"},
      {"size at i64 max", entry(file_with(std::numeric_limits<std::int64_t>::max())), "(no error)"},
      {"size above i64 max", entry(file_with(9223372036854775808ull)),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"size null", entry(file_with(nullptr)), "invalid type: null, expected i64"},
      {"file entry missing type", entry([&] {
         Json j = file;
         j.erase("file_type");
         return j;
       }()),
       "missing field `file_type`"},
      {"array of 18", wedding(as_array), "(no error)"},
      {"array of 17", wedding(short_array), "invalid length 17, expected struct Wedding with 18 elements"},
      {"array of 19", wedding(long_array), "invalid length 19, expected fewer elements in array"},
      {"input array of 11", input(Json::array({"d", nullptr, "v", nullptr, nullptr, nullptr, "e", "p",
                                               nullptr, nullptr, nullptr})),
       "invalid length 11, expected struct CreateWeddingInput with 12 elements"},
      {"file entry array of 7", entry(Json::array({"i", "w", "p", "f", "e", 1, "photo"})),
       "invalid length 7, expected struct FileIndexEntry with 8 elements"},
      {"string", wedding("x"), R"(invalid type: string "x", expected struct Wedding)"},
      {"null", wedding(nullptr), "invalid type: null, expected struct Wedding"},
      {"integer", wedding(5), "invalid type: integer `5`, expected struct Wedding"},
      {"boolean input", input(true), "invalid type: boolean `true`, expected struct CreateWeddingInput"},
      {"null file entry", entry(nullptr), "invalid type: null, expected struct FileIndexEntry"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.read), c.want) << c.name;
}

TEST(ModelReaders, ValuesAreTakenAsGiven) {
  Wedding w = sample_wedding();
  // The outer spaces and the size of -1 must survive: the reader neither trims text nor checks
  // ranges.
  w.venue = "  Hilton  ";
  w.file_count = 4;
  w.total_size_bytes = -1;
  Wedding back = wedding_from_json(arg(to_json(w)));
  EXPECT_EQ(to_json(back), to_json(w));

  Json j = arg(to_json(w));
  j.erase("hall");
  // An absent optional and an explicit null both end as nullopt, and file_count keeps its 4, so
  // the gap does not shift or clear other fields.
  j["time"] = nullptr;
  back = wedding_from_json(j);
  EXPECT_EQ(back.hall, std::nullopt);
  EXPECT_EQ(back.time, std::nullopt);
  EXPECT_EQ(back.file_count, 4);

  Json as_array = Json::array();
  // The same values without names, in declaration order, must give the same record as the object
  // form.
  for (const auto& k : kWeddingFields) as_array.push_back(arg(to_json(w))[k]);
  EXPECT_EQ(to_json(wedding_from_json(as_array)), to_json(w));

  CreateWeddingInput in = create_wedding_input_from_json(
      Json::parse(R"({"date": "2025-06-01", "venue": "Hilton", "email_primary": "a@b.c",
                      "phone_primary": "+90 555", "folder_path": "/x", "unknown": {"a": 1}})"));
  EXPECT_EQ(in.date, "2025-06-01");
  EXPECT_EQ(in.folder_path, "/x");
  EXPECT_EQ(in.folder_label, std::nullopt);
  EXPECT_EQ(in.phone_primary, "+90 555");

  // This is the array form again, with the smallest signed 64-bit size, -9223372036854775808, as
  // the lower limit that still has to be read exactly.
  FileIndexEntry e = file_index_entry_from_json(Json::parse(
      R"(["i", "w", "/a/b.mp4", "b.mp4", "mp4", -9223372036854775808, "video", "t"])"));
  EXPECT_EQ(e.size_bytes, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(e.file_type, "video");
  EXPECT_EQ(to_json(e)["full_path"], "/a/b.mp4");
}

}  // namespace

namespace {

// The row mappers read the columns in field order from a real database file.
class ModelRows : public ::testing::Test {
 protected:
  // A new directory for each test keeps the database files apart. The connection is created here
  // because its path is known only once that directory exists.
  void SetUp() override {
    conn_.emplace((testing::make_temp_dir("models") / "rows.db").string(),
                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  }
  std::optional<Connection> conn_;
};

TEST_F(ModelRows, ColumnsAreTheFieldsInOrder) {
  // The literals need no table, and the columns carry no field names, so only their position can
  // match them to fields. The values differ from one another, as in the counts 3, 2 and 1, so two
  // swapped columns would show in the text.
  const Wedding w = conn_->query_row(
      "SELECT 'id1', '2025-06-15', NULL, 'Grand Otel', 'Kristal', 'Ayşe', NULL, 'a@b.c', '+905551112233', NULL, "
      "'+905551112244', 'ready', 'c', 'u', 3, 2, 1, 4096",
      [](const Statement& row) { return wedding_from_row(row); });
  EXPECT_EQ(to_json(w).dump(),
            R"({"id":"id1","date":"2025-06-15","time":null,"venue":"Grand Otel","hall":"Kristal",)"
            R"("bride_name":"Ayşe","groom_name":null,"email_primary":"a@b.c","phone_primary":"+905551112233",)"
            R"("email_secondary":null,"phone_secondary":"+905551112244","status":"ready","created_at":"c",)"
            R"("updated_at":"u","file_count":3,"photo_count":2,"video_count":1,"total_size_bytes":4096})");

  // SQLite has no boolean type: the integer 0 in the last column has to come out as false.
  const WeddingFolder f = conn_->query_row("SELECT 'f1', 'id1', '/m/d', NULL, '2025-01-01', 0",
                                           [](const Statement& row) { return wedding_folder_from_row(row); });
  EXPECT_EQ(to_json(f).dump(),
            R"({"id":"f1","wedding_id":"id1","path":"/m/d","label":null,"last_scan":"2025-01-01","accessible":false})");

  const FileIndexEntry e = conn_->query_row("SELECT 'e1', 'id1', '/m/d/a.jpg', 'a.jpg', 'jpg', 12, 'photo', 'now'",
                                            [](const Statement& row) { return file_index_entry_from_row(row); });
  EXPECT_EQ(to_json(e).dump(),
            R"({"id":"e1","wedding_id":"id1","full_path":"/m/d/a.jpg","filename":"a.jpg","extension":"jpg",)"
            R"("size_bytes":12,"file_type":"photo","indexed_at":"now"})");
}

TEST_F(ModelRows, ColumnOfTheWrongKindFailsTheRead) {
  // Each row has one bad column: a null id, the text 'x' as file_count, the text 'yes' as
  // accessible and a null size_bytes. SQLite's integer getters would quietly turn the last three
  // into 0, so the error depends on checking the column type before reading.
  const std::vector<std::pair<const char*, std::function<void(const Statement&)>>> cases = {
      {"SELECT NULL, '2025-06-15', NULL, 'v', NULL, NULL, NULL, 'e', 'p', NULL, NULL, 's', 'c', 'u', 0, 0, 0, 0",
       [](const Statement& row) { wedding_from_row(row); }},
      {"SELECT 'i', 'd', NULL, 'v', NULL, NULL, NULL, 'e', 'p', NULL, NULL, 's', 'c', 'u', 'x', 0, 0, 0",
       [](const Statement& row) { wedding_from_row(row); }},
      {"SELECT 'f1', 'id1', '/m/d', NULL, NULL, 'yes'", [](const Statement& row) { wedding_folder_from_row(row); }},
      {"SELECT 'e1', 'id1', 'p', 'a', 'jpg', NULL, 'photo', 'now'",
       [](const Statement& row) { file_index_entry_from_row(row); }},
  };
  for (const auto& [sql, map] : cases) {
    EXPECT_THROW(conn_->query_row(sql, [&](const Statement& row) {
      map(row);
      // The mappers' results are dropped, so the callback returns a dummy value to give query_row
      // a result.
      return 0;
    }),
                 SqliteError)
        << sql;
  }
}

// What a writer writes, the reader of the same record reads back unchanged.
TEST(ModelReaders, ReadWhatTheWriterWrote) {
  Wedding w = sample_wedding();
  // One count is set and the others stay null, so both states of an optional make the round trip.
  // Comparing dumped text also covers key order and number format.
  w.file_count = 7;
  EXPECT_EQ(to_json(wedding_from_json(Json::parse(to_json(w).dump()))).dump(), to_json(w).dump());

  CreateWeddingInput in;
  in.date = "2025-06-15";
  in.venue = "Grand Otel";
  in.folder_path = "/m/d";
  in.phone_secondary = "0532";
  EXPECT_EQ(to_json(create_wedding_input_from_json(Json::parse(to_json(in).dump()))).dump(), to_json(in).dump());

  FileIndexEntry e;
  e.id = "e1";
  // The parser stores -1 as a signed number but a non-negative one, such as the 7 above, as
  // unsigned, so the readers have to accept both kinds.
  e.size_bytes = -1;
  e.file_type = "video";
  EXPECT_EQ(to_json(file_index_entry_from_json(Json::parse(to_json(e).dump()))).dump(), to_json(e).dump());
}

}  // namespace
}  // namespace vellano::db
