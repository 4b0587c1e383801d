// ctest-labels: storage
#include "db/database.h"
#include "support/sys_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "db/time.h"
#include "support/temp_home.h"

namespace vellano::db {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Opens real SQLite files in temporary directories and compares what the database layer builds
// with expectations written out by hand. The helpers read the live schema back into plain values
// (Column records, "table(col DESC)" strings, a text dump), so a mismatch prints readably. Fresh,
// reopened and older files are all held to the same expected tables and indexes, which makes those
// lists the place to edit when the schema changes. Further tests cover file modes, the write-ahead
// log, failures on open, the lock guard, timestamp text and the Turkish error messages. Tests that
// need an untouched or outdated file go through a raw connection, because constructing Database
// applies the schema.
struct Column {
  std::string name;
  std::string type;
  // Stays false for the TEXT primary keys: SQLite reports NOT NULL for a key column when the
  // declaration says so, and these declarations don't.
  bool not_null = false;
  // The default as SQL source text, not as a value, so a string default keeps its quotes
  // ("'pending'") and a number is plain "0". Empty means that no default is declared.
  std::optional<std::string> dflt;
  bool pk = false;
  // Compares all five fields; ElementsAreArray relies on it to match whole columns.
  bool operator==(const Column&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Column. Without it a failed match would show raw bytes. A sample of the output: status TEXT
// DEFAULT 'pending'.
void PrintTo(const Column& c, std::ostream* os) {
  *os << c.name << " " << c.type << (c.not_null ? " NOT NULL" : "")
      << (c.dflt ? " DEFAULT " + *c.dflt : "") << (c.pk ? " PK" : "");
}

Column pk(const char* n) { return {n, "TEXT", false, std::nullopt, true}; }
Column text(const char* n) { return {n, "TEXT", false, std::nullopt, false}; }
Column text_nn(const char* n) { return {n, "TEXT", true, std::nullopt, false}; }
Column integer(const char* n) { return {n, "INTEGER", false, std::nullopt, false}; }
// Takes the column by value and returns the changed copy, so it can wrap the other builders:
// with_default(text_nn("actor"), "'photographer'") gives a NOT NULL column that also has a
// default.
Column with_default(Column c, const char* d) {
  c.dflt = d;
  return c;
}
// A figure a job row keeps of its index rows.
Column figure(const char* n) { return {n, "INTEGER", true, "0", false}; }

// Every table with its columns in physical order, in the order the tables are created.
const std::vector<std::pair<std::string, std::vector<Column>>>& expected_tables() {
  // Built on the first call and kept for the whole run, so callers may hold the returned
  // reference. It is a vector of pairs, not a map, because the table order is itself checked.
  static const std::vector<std::pair<std::string, std::vector<Column>>> tables = {
      {"weddings",
       {pk("id"), text_nn("date"), text("time"), text_nn("venue"), text("bride_name"),
        text("groom_name"), text_nn("email_primary"), text_nn("phone_primary"),
        text("email_secondary"), text("phone_secondary"), with_default(text("status"), "'pending'"),
        text("created_at"), text("updated_at"), text("hall"), figure("file_count"), figure("photo_count"),
        figure("video_count"), figure("total_size_bytes"), text("import_values")}},
      {"wedding_folders",
       {pk("id"), text_nn("wedding_id"), text_nn("path"), text("label"), text("last_scan"),
        with_default(integer("accessible"), "1"), text("mount_point")}},
      {"file_index",
       {pk("id"), text_nn("wedding_id"), text_nn("full_path"), text("filename"), text("extension"),
        integer("size_bytes"), text("file_type"), text("indexed_at"), integer("mtime_ns")}},
      {"message_sessions",
       {pk("id"), text_nn("channel"), text_nn("sender_id"), text("wedding_id"),
        with_default(text("state"), "'IDLE'"), text("otp_hash"), text("otp_expires"),
        with_default(integer("attempt_count"), "0"), text("blocked_until"), text("created_at"),
        text("updated_at"), text("link_pending"), text("confirmed_code_hash"), text("link_wait"),
        text("link_wait_text"), text("link_wait_since"), text("link_wait_told"), text("link_wait_key"),
        text("reply_in_reply_to"), text("reply_references")}},
      {"messages",
       {pk("id"), text_nn("session_id"), text_nn("direction"), text("content"), text("created_at")}},
      {"deliveries",
       {pk("id"), text_nn("wedding_id"), text("session_id"), text("channel"), integer("file_count"),
        integer("zip_size"), text("zip_path"), text("link_url"),
        with_default(text("status"), "'queued'"), text("error_msg"), text("created_at"),
        text("completed_at"), text("download_filename"), text("downloaded_at"),
        with_default(integer("download_count"), "0"), text("link_expires_at"),
        text("reminder_sent_at"), text("selected_file_ids"), text("email_sent_at"),
        text("email_error"), with_default(text("packaging"), "'zip'"), integer("photo_count"),
        integer("video_count")}},
      {"watched_roots", {pk("id"), text_nn("path"), text("added_at")}},
      {"settings", {{"key", "TEXT", false, std::nullopt, true}, text_nn("value")}},
      {"processed_mail_ids", {pk("message_id"), text("processed_at")}},
      {"activity_log",
       {pk("id"), text("wedding_id"), text("delivery_id"), text_nn("event_type"), text_nn("message"),
        text_nn("created_at")}},
      {"audit_log",
       {pk("id"), with_default(text_nn("actor"), "'photographer'"), text_nn("action"),
        text("wedding_id"), text("resource_id"), text_nn("details"), text_nn("created_at")}},
      {"assistant_messages",
       {pk("id"), text_nn("role"), text_nn("content"), text_nn("created_at"), text("thread_id")}},
      {"assistant_memory",
       {pk("id"), text_nn("question"), text_nn("answer"), text_nn("keywords"),
        text_nn("created_at")}},
      {"assistant_threads",
       {pk("id"), text_nn("title"), text_nn("created_at"), text_nn("updated_at")}},
      {"otp_events",
       {{"id", "INTEGER", false, std::nullopt, true}, text_nn("wedding_id"), text_nn("channel"),
        text_nn("sender_key"), text_nn("kind"), text_nn("created_at")}},
      {"relay_jobs", {pk("job_id"), text("reply"), text_nn("handled_at")}},
      {"counted_downloads", {pk("id"), text_nn("delivery_id"), text_nn("downloaded_at"), text_nn("counted_at")}},
      {"contact_writes",
       {pk("wedding_id"), text_nn("folder_path"), text_nn("preset"), {"before_content", "BLOB", false, std::nullopt, false},
        text_nn("started_at")}},
  };
  return tables;
}

std::vector<Column> table_info(Connection& c, const std::string& table) {
  // "notnull" is quoted because NOTNULL is an SQL operator. The pk column holds the 1-based
  // position within the primary key and 0 for other columns, hence the comparison with 0 below.
  auto st = c.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1) ORDER BY cid");
  st.bind(1, table);
  std::vector<Column> out;
  while (st.step()) {
    // opt_text keeps "no default" (SQL NULL) apart from a default that is present; the fields must
    // follow the declaration order of Column.
    out.push_back({st.text(0), st.text(1), st.int64(2) != 0, st.opt_text(3), st.int64(4) != 0});
  }
  return out;
}

// Collects the first column of each row, in the order the query gives; further columns are ignored
// and no rows gives an empty vector.
std::vector<std::string> strings(Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.text(0));
  return out;
}

// "table(col, col DESC)" for a named index.
std::string index_shape(Connection& c, const std::string& index) {
  // The owning table comes from the schema, so an index created on the wrong table shows up in the
  // result. An unknown index name makes query_row throw, as it does for any query without rows.
  std::string table = c.query_row(
      "SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND name = ?1",
      [](Statement& st) { return st.text(0); }, index);
  // index_xinfo is used because index_info does not report the sort direction. It also lists the
  // rowid that SQLite appends to an index; key = 1 leaves that row out, so just the declared
  // columns remain, in order.
  auto st = c.prepare("SELECT name, \"desc\" FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno");
  st.bind(1, index);
  std::string cols;
  while (st.step()) {
    if (!cols.empty()) cols += ", ";
    cols += st.text(0);
    // For idx_activity_log_created this turns "created_at" into "created_at DESC", and the
    // function returns "activity_log(created_at DESC)".
    if (st.int64(1)) cols += " DESC";
  }
  return table + "(" + cols + ")";
}

// Index name to the shape that index_shape produces. The map sorts by name, so the comparison does
// not depend on the order in which indexes are created.
const std::map<std::string, std::string> kIndexes = {
    {"idx_weddings_date", "weddings(date)"},
    {"idx_weddings_venue", "weddings(venue)"},
    {"idx_file_index_wedding", "file_index(wedding_id)"},
    {"idx_message_sessions_sender", "message_sessions(sender_id)"},
    {"idx_deliveries_wedding", "deliveries(wedding_id)"},
    {"idx_activity_log_created", "activity_log(created_at DESC)"},
    {"idx_audit_log_created", "audit_log(created_at DESC)"},
    {"idx_assistant_messages_created", "assistant_messages(created_at)"},
    {"idx_assistant_memory_created", "assistant_memory(created_at DESC)"},
    {"idx_assistant_threads_updated", "assistant_threads(updated_at DESC)"},
    {"idx_otp_events_job", "otp_events(wedding_id, sender_key, kind, created_at)"},
    {"idx_wedding_folders_wedding", "wedding_folders(wedding_id)"},
};

std::map<std::string, std::string> named_indexes(Connection& c) {
  std::map<std::string, std::string> out;
  for (const auto& name :
       strings(c, "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'")) {
    out[name] = index_shape(c, name);
  }
  return out;
}

// Everything a reopen could touch: the schema text of every object and every row.
std::string dump(Connection& c) {
  std::string out;
  // Automatic indexes have a NULL sql column, so IFNULL turns it into text that can be appended.
  // Ordering by rowid keeps the output the same from one dump to the next.
  auto st = c.prepare("SELECT type, name, tbl_name, IFNULL(sql, '') FROM sqlite_master ORDER BY rowid");
  std::vector<std::string> tables;
  while (st.step()) {
    out += st.text(0) + "|" + st.text(1) + "|" + st.text(2) + "|" + st.text(3) + "\n";
    // Table names are gathered first and their rows read in a second pass, after the whole schema
    // listing.
    if (st.text(0) == "table") tables.push_back(st.text(1));
  }
  for (const auto& t : tables) {
    // An identifier cannot be bound as a parameter, so the name is quoted into the statement.
    // ORDER BY rowid needs ordinary rowid tables; a WITHOUT ROWID table would make this prepare
    // fail.
    auto rows = c.prepare("SELECT * FROM \"" + t + "\" ORDER BY rowid");
    while (rows.step()) {
      out += t + ":";
      for (int i = 0; i < rows.column_count(); ++i) {
        // The null check has to come first: sqlite3_column_text returns a null pointer for SQL
        // NULL, and building a std::string from that is undefined behaviour.
        out += rows.is_null(i) ? std::string("NULL")
                               : std::string(reinterpret_cast<const char*>(
                                     sqlite3_column_text(rows.raw(), i)));
        out += ",";
      }
      out += "\n";
    }
  }
  return out;
}

// Opens the file with the same flags but without Database, so nothing creates or alters tables.
// Tests use it to prepare a file or to look at it from outside.
Connection raw_connection(const std::string& path) { return Connection(path, open_flags()); }

// The first release's tables: batch 1 without any column that a later ALTER adds.
constexpr const char* kOldSchema = R"sql(
CREATE TABLE weddings (id TEXT PRIMARY KEY, date TEXT NOT NULL, time TEXT, venue TEXT NOT NULL,
  bride_name TEXT, groom_name TEXT, email_primary TEXT NOT NULL, phone_primary TEXT NOT NULL,
  email_secondary TEXT, phone_secondary TEXT, status TEXT DEFAULT 'pending', created_at TEXT,
  updated_at TEXT);
CREATE TABLE wedding_folders (id TEXT PRIMARY KEY,
  wedding_id TEXT NOT NULL REFERENCES weddings(id) ON DELETE CASCADE, path TEXT NOT NULL,
  label TEXT, last_scan TEXT, accessible INTEGER DEFAULT 1);
CREATE TABLE file_index (id TEXT PRIMARY KEY,
  wedding_id TEXT NOT NULL REFERENCES weddings(id) ON DELETE CASCADE,
  full_path TEXT NOT NULL UNIQUE, filename TEXT, extension TEXT, size_bytes INTEGER,
  file_type TEXT, indexed_at TEXT);
CREATE TABLE message_sessions (id TEXT PRIMARY KEY, channel TEXT NOT NULL,
  sender_id TEXT NOT NULL, wedding_id TEXT REFERENCES weddings(id), state TEXT DEFAULT 'IDLE',
  otp_hash TEXT, otp_expires TEXT, attempt_count INTEGER DEFAULT 0, blocked_until TEXT,
  created_at TEXT, updated_at TEXT);
CREATE TABLE messages (id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES message_sessions(id) ON DELETE CASCADE,
  direction TEXT NOT NULL, content TEXT, created_at TEXT);
CREATE TABLE deliveries (id TEXT PRIMARY KEY, wedding_id TEXT NOT NULL REFERENCES weddings(id),
  session_id TEXT, channel TEXT, file_count INTEGER, zip_size INTEGER, zip_path TEXT,
  link_url TEXT, status TEXT DEFAULT 'queued', error_msg TEXT, created_at TEXT,
  completed_at TEXT);
CREATE TABLE watched_roots (id TEXT PRIMARY KEY, path TEXT NOT NULL UNIQUE, added_at TEXT);
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE INDEX idx_weddings_date ON weddings(date);
CREATE INDEX idx_weddings_venue ON weddings(venue);
CREATE INDEX idx_file_index_wedding ON file_index(wedding_id);
CREATE INDEX idx_message_sessions_sender ON message_sessions(sender_id);
CREATE INDEX idx_deliveries_wedding ON deliveries(wedding_id);
CREATE TABLE processed_mail_ids (message_id TEXT PRIMARY KEY, processed_at TEXT);
INSERT INTO weddings (id, date, venue, email_primary, phone_primary, status, created_at, updated_at)
  VALUES ('w1', '2024-05-04', 'Hilton', 'a@b.c', '+905551112233', 'ready',
          '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');
INSERT INTO deliveries (id, wedding_id, channel, file_count, status, created_at)
  VALUES ('d1', 'w1', 'email', 3, 'sent', '2024-01-02T00:00:00+00:00');
INSERT INTO deliveries (id, wedding_id, channel, created_at)
  VALUES ('d2', 'w1', 'whatsapp', '2024-01-03T00:00:00+00:00');
)sql";

// Builds a database holding kOldSchema and its three rows. The connection goes out of scope on
// return; when the last connection to a WAL database closes, SQLite folds the log into the main
// file, which is why a caller can rename old.db on its own and keep the data.
std::string make_old_database(const fs::path& dir) {
  auto path = (dir / "old.db").string();
  auto c = raw_connection(path);
  // WAL mode is stored in the file, so later connections find the database already in that mode.
  c.exec("PRAGMA journal_mode = WAL;");
  c.exec(kOldSchema);
  return path;
}

// GoogleTest builds a new fixture object for each test, so the directory and path are made anew
// each time and no test sees another's file.
class DatabaseTest : public ::testing::Test {
 protected:
  // Must stay declared before path_, whose initializer reads it; members are initialized in
  // declaration order.
  fs::path dir_ = vellano::testing::make_temp_dir("db");
  std::string path_ = (dir_ / "vellano.db").string();
};

TEST_F(DatabaseTest, FreshFileHasEveryTableWithItsColumnsInOrder) {
  Database db(path_);
  auto& c = db.conn();
  std::vector<std::string> names;
  for (const auto& [name, cols] : expected_tables()) {
    names.push_back(name);
    // Compares name, type, NOT NULL, default and key flag for each position, so a swapped pair of
    // columns fails too.
    EXPECT_THAT(table_info(c, name), ElementsAreArray(cols)) << name;
  }
  // The per-table loop cannot notice a table that nobody listed. This compares the complete list
  // in creation order, so an extra, missing or reordered table fails.
  EXPECT_THAT(strings(c, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
              ElementsAreArray(names));
}

TEST_F(DatabaseTest, FreshFileHasEveryIndex) {
  Database db(path_);
  // Whole-map equality works in both directions: an index missing from the file fails, and so does
  // one missing from kIndexes.
  EXPECT_EQ(named_indexes(db.conn()), kIndexes);
}

TEST_F(DatabaseTest, UniqueColumnsAreEnforced) {
  Database db(path_);
  auto& c = db.conn();
  // The UNIQUE constraints show as automatic unique indexes on exactly one column.
  auto unique_cols = [&](const std::string& table) {
    // Joins each index of the table to its columns. Origin 'u' marks an index made by a UNIQUE
    // constraint, as opposed to 'pk' for a primary key and 'c' for CREATE INDEX, so the primary
    // key's own index is not counted.
    return strings(c,
                   "SELECT ii.name FROM pragma_index_list('" + table +
                       "') il, pragma_index_info(il.name) ii WHERE il.\"unique\" = 1 AND il.origin = 'u'");
  };
  EXPECT_THAT(unique_cols("file_index"), ElementsAreArray({"full_path"}));
  EXPECT_THAT(unique_cols("watched_roots"), ElementsAreArray({"path"}));
  c.exec("INSERT INTO watched_roots (id, path) VALUES ('r1', '/a')");
  // The ids differ on purpose: the primary key is satisfied, so the repeated path is what makes
  // the insert throw.
  EXPECT_THROW(c.exec("INSERT INTO watched_roots (id, path) VALUES ('r2', '/a')"), SqliteError);
}

TEST_F(DatabaseTest, ForeignKeysAsDeclared) {
  Database db(path_);
  auto& c = db.conn();
  auto fks = [&](const std::string& table) {
    // Renders each foreign key as one string, such as "wedding_id->weddings(id) CASCADE". The
    // quoted names are SQL keywords and would not parse as columns without the quotes.
    return strings(c, "SELECT \"from\" || '->' || \"table\" || '(' || \"to\" || ') ' || on_delete "
                      "FROM pragma_foreign_key_list('" + table + "') ORDER BY id, seq");
  };
  const std::map<std::string, std::vector<std::string>> expected = {
      {"weddings", {}},
      {"wedding_folders", {"wedding_id->weddings(id) CASCADE"}},
      {"file_index", {"wedding_id->weddings(id) CASCADE"}},
      {"message_sessions", {"wedding_id->weddings(id) NO ACTION"}},
      {"messages", {"session_id->message_sessions(id) CASCADE"}},
      {"deliveries", {"wedding_id->weddings(id) NO ACTION"}},
      {"watched_roots", {}},
      {"settings", {}},
      {"processed_mail_ids", {}},
      {"activity_log", {"wedding_id->weddings(id) SET NULL"}},
      {"audit_log", {}},
      {"assistant_messages", {}},
      {"assistant_memory", {}},
      {"assistant_threads", {}},
      {"otp_events", {}},
      {"relay_jobs", {}},
      {"counted_downloads", {}},
      {"contact_writes", {}},
  };
  for (const auto& [table, _] : expected_tables()) {
    // Stops with the table's name when a table was added to expected_tables() but not here;
    // without this check expected.at() below would throw a bare out_of_range.
    ASSERT_TRUE(expected.count(table)) << table;
    EXPECT_THAT(fks(table), ElementsAreArray(expected.at(table))) << table;
  }
}

TEST_F(DatabaseTest, DeletionRulesFollowTheForeignKeys) {
  Database db(path_);
  auto& c = db.conn();
  // One parent row with a child for each kind of rule: CASCADE (folders, files), SET NULL
  // (activity log) and NO ACTION (sessions), plus a message hanging from the session.
  c.exec(R"sql(
    INSERT INTO weddings (id, date, venue, email_primary, phone_primary) VALUES ('w', 'd', 'v', 'e', 'p');
    INSERT INTO wedding_folders (id, wedding_id, path) VALUES ('f', 'w', '/x');
    INSERT INTO file_index (id, wedding_id, full_path) VALUES ('i', 'w', '/x/a.jpg');
    INSERT INTO activity_log (id, wedding_id, event_type, message, created_at) VALUES ('a', 'w', 't', 'm', 'c');
    INSERT INTO message_sessions (id, channel, sender_id, wedding_id) VALUES ('s', 'email', 'x@y', 'w');
    INSERT INTO messages (id, session_id, direction) VALUES ('m', 's', 'inbound');
  )sql");
  // The session row blocks the delete through its NO ACTION key. SQLite undoes the whole failed
  // statement, including its cascades, so the other child rows are still there for the checks
  // below.
  EXPECT_THROW(c.exec("DELETE FROM weddings WHERE id = 'w'"), SqliteError);
  // Removes the blocker, which lets the same wedding delete succeed later, and takes the session's
  // message along by cascade.
  c.exec("DELETE FROM message_sessions WHERE id = 's'");
  EXPECT_EQ(c.query_row("SELECT COUNT(*) FROM messages", [](Statement& s) { return s.int64(0); }), 0);
  c.exec("DELETE FROM weddings WHERE id = 'w'");
  EXPECT_EQ(c.query_row("SELECT COUNT(*) FROM wedding_folders", [](Statement& s) { return s.int64(0); }), 0);
  EXPECT_EQ(c.query_row("SELECT COUNT(*) FROM file_index", [](Statement& s) { return s.int64(0); }), 0);
  // SET NULL keeps the log entry after the wedding is gone; had the row been deleted, query_row
  // would throw for lack of rows.
  EXPECT_TRUE(c.query_row("SELECT wedding_id FROM activity_log", [](Statement& s) { return s.is_null(0); }));
  EXPECT_THROW(c.exec("INSERT INTO deliveries (id, wedding_id) VALUES ('d', 'missing')"), SqliteError);
  // audit_log declares no foreign key, so an entry may name a wedding that does not exist. The
  // statement passes by not throwing.
  c.exec("INSERT INTO audit_log (id, action, wedding_id, details, created_at) VALUES ('u', 'x', 'missing', '', 'c')");
}

TEST_F(DatabaseTest, PragmasAreInForce) {
  Database db(path_);
  auto& c = db.conn();
  // Foreign key enforcement is a setting of the connection, not of the file. With it off, the
  // CASCADE and SET NULL rules tested above would be parsed but not carried out.
  EXPECT_EQ(c.query_row("PRAGMA foreign_keys", [](Statement& s) { return s.int64(0); }), 1);
  EXPECT_EQ(c.query_row("PRAGMA journal_mode", [](Statement& s) { return s.text(0); }), "wal");
  // In milliseconds: a statement that meets a lock retries for up to five seconds before it
  // reports the database as busy.
  EXPECT_EQ(c.query_row("PRAGMA busy_timeout", [](Statement& s) { return s.int64(0); }), 5000);
  EXPECT_EQ(c.query_row("PRAGMA synchronous", [](Statement& s) { return s.int64(0); }), 1);  // NORMAL
  EXPECT_EQ(c.query_row("PRAGMA temp_store", [](Statement& s) { return s.int64(0); }), 2);  // MEMORY
}

// Commits leave the log to the database's own checkpointing thread: the rows reach the
// file itself without the writer (or the test) copying the log, the log is reused from its
// start once copied instead of growing with every write, and the database closes (its
// thread joined) with the work done.
TEST_F(DatabaseTest, LongWritesReachTheFileThroughTheCheckpointingThread) {
  const auto file_size = [&] { return fs::file_size(path_); };
  const auto wal_size = [&] { return fs::file_size(path_ + "-wal"); };
  {
    Database db(path_);
    auto& c = db.conn();
    // Taken after the schema exists and before the first row, so later growth comes from the
    // inserted rows.
    const auto start = file_size();
    // About 1,500 pages per round: each round passes the checkpoint threshold.
    std::uintmax_t largest_wal = 0;
    for (int round = 0; round < 40; ++round) {
      Transaction tx(c);
      auto st = c.prepare("INSERT INTO audit_log (id, action, details, created_at) VALUES (?1, 'x', ?2, 'z')");
      for (int i = 0; i < 1500; ++i) {
        // Ids cannot collide between rounds because i stays below 10000: round 2, row 5 gives
        // "20005".
        st.bind(1, std::to_string(round * 10000 + i));
        // At SQLite's default page size of 4096 bytes, a 3000-byte value leaves no room for a
        // second row on its page. Each row therefore costs about one page, and 1500 rows give the
        // 1500 pages per round.
        st.bind(2, std::string(3000, static_cast<char>('a' + (i + round) % 26)));
        st.run();
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset must come before the next round of bind calls.
        st.reset();
      }
      // The commit has to come before the wait: a checkpoint copies committed pages, so waiting
      // inside the open transaction would run to the time limit.
      tx.commit();
      // The copy runs beside the writer: wait for it as a slow machine may need to.
      for (int wait = 0; wait < 200 && file_size() < start + static_cast<std::uintmax_t>(round + 1) * 1500 * 3000;
           ++wait) {
        // At most 200 waits of 50 ms, so a round gives up after about ten seconds and the check
        // below reports it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // The bound counts the bare text: after round 0 the file must have grown by at least 1500 *
      // 3000 = 4,500,000 bytes. Page overhead makes the real growth larger, so the bound is
      // reached before the copy is fully done.
      EXPECT_GE(file_size(), start + static_cast<std::uintmax_t>(round + 1) * 1500 * 3000) << round;
      largest_wal = std::max(largest_wal, wal_size());
    }
    // 40 rounds of ~6 MB each: a log that was never reused would hold them all (250 MB);
    // it holds what the cap lets through and the round that passed it.
    EXPECT_LT(largest_wal, (static_cast<std::uintmax_t>(Database::kWalCapPages) + 2 * 1500) * 4200);
    EXPECT_EQ(c.query_row("SELECT COUNT(*) FROM audit_log", [](Statement& s) { return s.int64(0); }), 40 * 1500);
  }
  // Reads the rows back after the first Database has been destroyed, so rows lost during shutdown
  // would show as a lower count.
  Database again(path_);
  EXPECT_EQ(again.conn().query_row("SELECT COUNT(*) FROM audit_log", [](Statement& s) { return s.int64(0); }),
            40 * 1500);
}

TEST_F(DatabaseTest, FilesAreCreatedReadableByTheOwnerOnly) {
  // A permissive umask shows that the mode is set on purpose, not inherited.
  mode_t old_mask = ::umask(0);
  {
    Database db(path_);
    // A write makes sure that the log and its shared-memory file exist before their modes are
    // read.
    db.conn().exec("INSERT INTO settings (key, value) VALUES ('k', 'v')");
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat sb {};
      ASSERT_EQ(::stat((path_ + suffix).c_str(), &sb), 0) << suffix;
      // The mask drops the file type bits that st_mode also carries, leaving the permission bits.
      EXPECT_EQ(sb.st_mode & 0777, 0600u) << suffix;
    }
  }
  ::umask(old_mask);
}

TEST_F(DatabaseTest, ExistingFileWithALooserModeIsNarrowedOnOpen) {
  // A database written by an earlier version, or copied in by hand, with a mode that
  // lets others read or write the customer data. The -wal and -shm files SQLite makes
  // next take the main file's mode, so they end up private too.
  const struct {
    mode_t before;
    // The last two rows show the rule: group and other bits are removed and the owner's bits stay.
    // 0644 becomes 0600, while 0700 has nothing to remove and remains 0700 instead of being reset
    // to 0600.
    mode_t after;
  } cases[] = {{0644, 0600}, {0666, 0600}, {0640, 0600}, {0604, 0600}, {0600, 0600}, {0700, 0700}};
  mode_t old_mask = ::umask(0);
  for (const auto& c : cases) {
    // Adds the starting mode in octal to each failure message, since all cases share the same
    // assertions.
    SCOPED_TRACE(::testing::Message() << std::oct << c.before);
    const auto dir = vellano::testing::make_temp_dir("loose");
    const std::string path = (dir / "vellano.db").string();
    make_old_database(dir);
    fs::rename(dir / "old.db", path);
    // chmod sets the exact bits regardless of the umask, and it must run before Database opens the
    // file for the narrowing to be observed.
    ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    {
      Database db(path);
      db.conn().exec("INSERT INTO settings (key, value) VALUES ('k', 'v')");
      for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat sb {};
        ASSERT_EQ(::stat((path + suffix).c_str(), &sb), 0) << suffix;
        EXPECT_EQ(sb.st_mode & 0777, c.after) << suffix;
      }
      // Finds the row that make_old_database inserted, which shows that opening kept the existing
      // file and did not start a new one.
      EXPECT_EQ(db.conn().query_row("SELECT COUNT(*) FROM weddings", [](Statement& s) { return s.int64(0); }), 1);
    }
  }
  ::umask(old_mask);
}

TEST_F(DatabaseTest, ReopeningChangesNothing) {
  {
    Database db(path_);
    // The rows put non-default values into columns the old schema lacks, such as packaging
    // 'direct'. A reopen that wrote defaults again would turn it into 'zip' and change the dump.
    db.conn().exec(R"sql(
      INSERT INTO weddings (id, date, venue, email_primary, phone_primary, hall)
        VALUES ('w', '2025-06-01', 'Hilton', 'e', 'p', 'Salon A');
      INSERT INTO deliveries (id, wedding_id, channel, packaging) VALUES ('d', 'w', 'email', 'direct');
      INSERT INTO settings (key, value) VALUES ('k', 'v');
      INSERT INTO assistant_messages (id, role, content, created_at, thread_id) VALUES ('m', 'user', 'c', 't', 'th');
    )sql");
  }
  // Opened after the first Database has closed and kept open across the second one, so it gives an
  // outside view before and after.
  auto c = raw_connection(path_);
  const std::string before = dump(c);
  // SQLite raises schema_version on each schema change. This catches an object dropped and
  // recreated with identical text, which the dump might not reveal.
  const auto version_before = c.query_row("PRAGMA schema_version", [](Statement& s) { return s.int64(0); });
  {
    Database again(path_);
    EXPECT_EQ(dump(again.conn()), before);
  }
  // Repeats the comparison once the second Database is gone, so that changes made while closing
  // count as well.
  EXPECT_EQ(dump(c), before);
  EXPECT_EQ(c.query_row("PRAGMA schema_version", [](Statement& s) { return s.int64(0); }), version_before);
}

TEST_F(DatabaseTest, OldDatabaseGainsTheLaterColumnsWithTheirDefaults) {
  auto path = make_old_database(dir_);
  Database db(path);
  auto& c = db.conn();
  for (const auto& [name, cols] : expected_tables()) {
    // The upgraded file must match the same list as a fresh one, order included. ALTER TABLE adds
    // columns at the end, so in expected_tables() a later column belongs after the original ones,
    // as hall does after updated_at.
    EXPECT_THAT(table_info(c, name), ElementsAreArray(cols)) << name;
  }
  EXPECT_EQ(named_indexes(c), kIndexes);
  auto st = c.prepare(
      "SELECT id, download_count, packaging, download_filename, downloaded_at, link_expires_at, "
      "reminder_sent_at, selected_file_ids, email_sent_at, email_error, status, file_count "
      "FROM deliveries ORDER BY id");
  std::vector<std::string> seen;
  while (st.step()) {
    seen.push_back(st.text(0));
    EXPECT_EQ(st.int64(1), 0);
    EXPECT_EQ(st.text(2), "zip");
    // Columns 3 to 9 of the query run from download_filename to email_error. They were added
    // without a default, so rows that existed before hold NULL there.
    for (int col = 3; col <= 9; ++col) EXPECT_TRUE(st.is_null(col)) << st.column_name(col);
  }
  // Guards the loop above: with no rows returned, its checks would never run and the test would
  // pass without proving anything.
  EXPECT_THAT(seen, ElementsAreArray({"d1", "d2"}));
  // d2 was inserted without a status and took 'queued' from the old table's default; the upgrade
  // must leave that stored value alone.
  EXPECT_EQ(c.query_row("SELECT status FROM deliveries WHERE id = 'd2'", [](Statement& s) { return s.text(0); }),
            "queued");
  EXPECT_TRUE(c.query_row("SELECT hall FROM weddings WHERE id = 'w1'", [](Statement& s) { return s.is_null(0); }));
  EXPECT_EQ(c.query_row("SELECT venue FROM weddings WHERE id = 'w1'", [](Statement& s) { return s.text(0); }),
            "Hilton");
}

TEST_F(DatabaseTest, MissingIndexesAreCreated) {
  { Database db(path_); }
  {
    auto c = raw_connection(path_);
    // Dropped through the raw connection because constructing Database would put them back. The
    // check after the loop confirms that none is left before the reopen.
    for (const auto& [name, _] : kIndexes) c.exec("DROP INDEX " + name);
    EXPECT_TRUE(named_indexes(c).empty());
  }
  Database db(path_);
  EXPECT_EQ(named_indexes(db.conn()), kIndexes);
}

TEST_F(DatabaseTest, FileThatIsNotADatabaseFailsWithSqlitesOwnText) {
  // A page-sized file without SQLite's header. SQLite reads the file lazily, so the problem
  // appears at the first statement and not in the open call itself.
  vellano::testing::write_file(path_, std::string(4096, 'x'));
  try {
    Database db(path_);
    FAIL() << "opened a file that is not a database";
  } catch (const support::Error& e) {
    EXPECT_STREQ(e.what(), "Dosya bir veritabanı değil (file is not a database)");
    // full() must not carry the context used when the path cannot be opened, which keeps the two
    // kinds of failure apart.
    EXPECT_THAT(e.full(), ::testing::Not(HasSubstr("Failed to open SQLite database")));
  }
}

TEST_F(DatabaseTest, PathThatCannotBeOpenedFailsWithContext) {
  // A missing parent folder, a name with an embedded zero byte, and a directory in place of a
  // file. The explicit length 11 keeps the part after the zero; without it the string would end at
  // "bad" and be a valid name.
  const std::vector<std::string> paths = {
      (dir_ / "no-such-folder" / "v.db").string(),
      std::string("bad\0path.db", 11),
      dir_.string(),
  };
  for (const auto& p : paths) {
    try {
      Database db(p);
      // ADD_FAILURE records the problem and carries on, where FAIL would leave the test before the
      // remaining paths are tried.
      ADD_FAILURE() << "opened " << p;
    } catch (const support::Error& e) {
      EXPECT_STREQ(e.what(), "Failed to open SQLite database") << e.full();
      // At least two entries: the general sentence that what() returns and the underlying cause
      // beneath it.
      EXPECT_GE(e.chain().size(), 2u) << e.full();
    }
  }
  // A failed open must not leave the missing folder behind as a side effect.
  EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));
}

TEST_F(DatabaseTest, AlterThatFailsForAnotherReasonFailsTheOpen) {
  // A read-only connection passes the IF NOT EXISTS statements of the first batch (every
  // table exists) and then cannot add the first missing column.
  auto path = make_old_database(dir_);
  try {
    // The URI form is what makes the connection read-only; the file's own permissions are
    // unchanged, so the same path can be opened for writing afterwards.
    Database db("file:" + path + "?mode=ro");
    FAIL() << "migrated a read-only database";
  } catch (const SqliteError& e) {
    EXPECT_THAT(e.what(), HasSubstr("readonly")) << e.full();
    // The code is checked as well as the text, so the error has to reach the caller as SQLite
    // raised it.
    EXPECT_EQ(e.code(), SQLITE_READONLY);
  }
  // Nothing was half-applied, and a writable open completes the schema.
  {
    auto c = raw_connection(path);
    EXPECT_EQ(table_info(c, "deliveries").size(), 12u);
  }
  Database db(path);
  // The 12 old columns plus the 11 later ones, from download_filename to video_count.
  EXPECT_EQ(table_info(db.conn(), "deliveries").size(), 23u);
}

TEST_F(DatabaseTest, GuardRecordsWhichThreadHoldsTheMutex) {
  // The Database is handed over to the mutex; from here its connection is reached through a guard.
  DbMutex m{Database(path_)};
  // Asks both queries from a fresh thread. held starts as true, so a false result has to come from
  // the thread itself, and join() finishes the write before held is read.
  auto on_other_thread = [&] {
    bool held = true;
    std::thread([&] { held = m.held_by_current_thread() || current_thread_holds_db(); }).join();
    return held;
  };
  EXPECT_FALSE(m.held_by_current_thread());
  EXPECT_FALSE(current_thread_holds_db());
  {
    DbGuard g = m.lock();
    EXPECT_TRUE(m.held_by_current_thread());
    EXPECT_TRUE(current_thread_holds_db());
    // Ownership belongs to a thread: while this one holds the lock, another must still be told
    // that it does not.
    EXPECT_FALSE(on_other_thread());
    // Moving hands the lock over without releasing it. Both guards stay in scope until the block
    // ends, so the moved-from one must have nothing left to release.
    DbGuard moved = std::move(g);
    EXPECT_TRUE(current_thread_holds_db());
    EXPECT_EQ(moved->query_row("PRAGMA foreign_keys", [](Statement& s) { return s.int64(0); }), 1);
    // Releases before the scope ends. The destructor that runs later must treat the guard as
    // already released.
    moved.unlock();
    EXPECT_FALSE(m.held_by_current_thread());
    EXPECT_FALSE(current_thread_holds_db());
  }
  EXPECT_FALSE(current_thread_holds_db());
  // Released: another thread can take it.
  std::thread([&] { DbGuard g = m.lock(); }).join();
  // Locking again on the first thread shows that the short-lived guard in the other thread let go
  // at its end; otherwise this call would block.
  DbGuard again = m.lock();
  EXPECT_TRUE(m.held_by_current_thread());
}

TEST(NowIso, FormAndOrder) {
  // The fraction is absent or has exactly 3, 6 or 9 digits, and the offset is written as +00:00.
  const std::regex form(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?\+00:00$)");
  std::string prev;
  for (int i = 0; i < 200; ++i) {
    std::string now = now_iso();
    ASSERT_TRUE(std::regex_match(now, form)) << now;
    EXPECT_NE(now.back(), 'Z');
    // Equality is allowed because two calls can fall on the same clock reading. The first pass
    // compares with an empty string, which sorts before everything.
    EXPECT_GE(now, prev);
    prev = now;
  }
}

TEST(FormatIso, FractionUsesTheFewestOfThreeSixOrNineDigits) {
  struct Case {
    std::int64_t secs;
    std::uint32_t nanos;
    const char* want;
  };
  // The shortest group that loses nothing wins: 250000000 ns is whole milliseconds and gives .250,
  // 250117000 needs microseconds and gives .250117, and 100 ns needs all nine digits, .000000100.
  // A zero fraction drops the dot too. The last row is the final second of a leap day.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {1748770212, 0, "2025-06-01T09:30:12+00:00"},
      {1748770212, 250000000, "2025-06-01T09:30:12.250+00:00"},
      {1748770212, 250117000, "2025-06-01T09:30:12.250117+00:00"},
      {1748770212, 250117001, "2025-06-01T09:30:12.250117001+00:00"},
      {1748770212, 1, "2025-06-01T09:30:12.000000001+00:00"},
      {1748770212, 100, "2025-06-01T09:30:12.000000100+00:00"},
      {1748770212, 1000, "2025-06-01T09:30:12.000001+00:00"},
      {1748770212, 1000000, "2025-06-01T09:30:12.001+00:00"},
      {1748770212, 999999999, "2025-06-01T09:30:12.999999999+00:00"},
      {1709251199, 500000000, "2024-02-29T23:59:59.500+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_iso(c.secs, c.nanos), c.want) << c.secs << " " << c.nanos;
}

TEST(FormatIso, TextOrderIsTimeOrderAcrossFractionLengths) {
  // In ascending order, chosen so that neighbours differ in fraction length. The order holds
  // because '+' sorts before '.' and before the digits: "12+00:00" comes before
  // "12.000000001+00:00", and "12.250+00:00" before "12.250000001+00:00". A 'Z' suffix would sort
  // after both and break it.
  const std::pair<std::int64_t, std::uint32_t> moments[] = {
      {1748770211, 999999999}, {1748770212, 0},         {1748770212, 1},
      {1748770212, 1000},      {1748770212, 1000000},   {1748770212, 250000000},
      {1748770212, 250000001}, {1748770212, 250117000}, {1748770212, 251000000},
      {1748770213, 0},
  };
  // Starts at 1 so that i - 1 is valid. Comparing neighbours is enough, since string order is
  // transitive.
  for (std::size_t i = 1; i < std::size(moments); ++i) {
    EXPECT_LT(format_iso(moments[i - 1].first, moments[i - 1].second),
              format_iso(moments[i].first, moments[i].second));
  }
}

}  // namespace
}  // namespace vellano::db

namespace vellano::db {
namespace {

// The errors a studio reads come as a Turkish sentence with the library's text after it.
TEST(CoreErrorTexts, AreTurkishAndKeepTheDetail) {
  const auto dir = vellano::testing::make_temp_dir("errors");
  const std::string path = (dir / "v.db").string();
  Database db(path);
  // Returns the message of whatever fn throws. If nothing is thrown, the placeholder matches none
  // of the expected texts, so a missing error fails the comparison at the end.
  auto text_of = [](const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("(hata yok)");
  };
  const std::string locked = text_of([&] {
    // Holds the write lock with an uncommitted insert. The connection is local to the lambda, so
    // the exception thrown below also closes it, which rolls the insert back and frees the lock
    // for the next step.
    Connection other(path, open_flags());
    other.exec("BEGIN IMMEDIATE; INSERT INTO settings (key, value) VALUES ('a', 'b');");
    // Turns off the five-second wait so that the lock is reported at once. The setting stays on
    // this connection for the rest of the test.
    sqlite3_busy_timeout(db.conn().raw(), 0);
    db.conn().exec("INSERT INTO settings (key, value) VALUES ('c', 'd')");
  });
  const std::string full = text_of([&] {
    // SQLite does not lower the limit below the current size, so a file already past 8 pages is
    // capped where it stands. The 100,000-byte blob then needs pages it cannot get, and SQLite
    // reports that the same way as a full disk.
    db.conn().exec("CREATE TABLE big (b); PRAGMA max_page_count = 8;");
    db.conn().exec("INSERT INTO big VALUES (randomblob(100000))");
  });
  const std::string no_rows = text_of([&] {
    // The query matches nothing, so the error comes from query_row itself and the callback has no
    // row to read. A read is unaffected by the page limit left from the step before.
    db.conn().query_row("SELECT id FROM weddings WHERE id = 'yok'", [](Statement& s) { return s.text(0); });
  });
  const std::vector<std::pair<std::string, std::string>> cases = {
      {locked, "Veritabanı şu anda başka bir işlem tarafından kullanılıyor; biraz sonra yeniden deneyin (database is locked)"},
      {full, "Veritabanına yazılamadı: diskte boş yer kalmadı (database or disk is full)"},
      {no_rows, "Kayıt bulunamadı; silinmiş olabilir (Query returned no rows)"},
      {support::errno_text(ENOSPC), "Diskte boş yer kalmadı (No space left on device)"},
      {support::errno_text(EACCES), "Bu işlem için izin yok (Permission denied)"},
      {support::errno_text(ENOENT), "Dosya veya klasör bulunamadı (No such file or directory)"},
      // A constraint names the rule broken: SQLite's text as it is.
      {support::sqlite_text(SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: t.x"), "UNIQUE constraint failed: t.x"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vellano::db
