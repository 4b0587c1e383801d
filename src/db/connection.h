// A thin RAII layer over the SQLite C API: a connection, prepared statements with
// positional "?1" parameters, and transactions that nest.
//
// None of these types is thread-safe: the one connection of the process is used only by
// the holder of the database mutex (db/database.h).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "support/error.h"
#include "support/sys_error.h"

namespace vellano::db {

// An error reported by SQLite. what() is a Turkish sentence for the codes a studio can
// meet (locked, full disk, disk error, read-only, damaged file ...) with SQLite's own
// message after it in brackets, else SQLite's message as it is.
class SqliteError : public support::Error {
 public:
  SqliteError(int code, int extended_code, std::string message)
      : support::Error(support::sqlite_text(extended_code != 0 ? extended_code : code, message)),
        code_(code),
        extended_code_(extended_code) {}
  int code() const { return code_; }
  int extended_code() const { return extended_code_; }

 private:
  int code_;
  int extended_code_;
};

// The text the database layer gives when a single-row query finds nothing (the record
// asked for no longer exists), with SQLite's wording after it.
inline constexpr const char* kNoRowsText = support::kNoRowsSentence;

// Thrown by query_row when no row matched.
class NoRowsError : public support::Error {
 public:
  NoRowsError() : support::Error(kNoRowsText, support::ErrorKind::NotFound) {}
};

class Connection;

// Preparing parses a statement against the whole schema, which costs more than most of the
// small reads and writes themselves; a statement that has ended is reset and kept here by
// its text for the next Statement of the same text. Shared with the statements, so one
// that outlives its connection is finalised on its own.
struct StatementCache {
  static constexpr std::size_t kMax = 256;
  std::mutex mutex;
  std::unordered_map<std::string, sqlite3_stmt*> kept;
  sqlite3_stmt* take(const std::string& sql);
  void keep(std::string sql, sqlite3_stmt* stmt);
  ~StatementCache();
};

class Statement {
 public:
  Statement(Connection& conn, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&&) = delete;

  // Parameters are numbered from 1, as "?1" in the text.
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, const std::optional<std::string>& value);
  Statement& bind(int index, const std::optional<std::int64_t>& value);
  // Binds the text without a copy: it must stay as it is until reset(), which unbinds it.
  // For writers that bind many long texts to one statement (a scan's paths).
  Statement& bind_static(int index, std::string_view value);

  template <typename... Args>
  Statement& bind_all(const Args&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Advances to the next row; false when the statement is done.
  bool step();
  // Runs a statement that returns no rows to its end; returns the number of rows changed.
  std::int64_t run();
  void reset();

  // Column accessors of the current row, numbered from 0. The strict forms throw a
  // SqliteError when the column holds NULL or a value of another kind.
  bool is_null(int col) const;
  std::string text(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::int64_t int64(int col) const;
  std::optional<std::int64_t> opt_int64(int col) const;
  double real(int col) const;
  int column_count() const;
  std::string column_name(int col) const;

  sqlite3_stmt* raw() { return stmt_; }

 private:
  [[noreturn]] void type_error(int col) const;
  void check_bind(int rc);
  Connection* conn_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;  // the text it was prepared from: its key in the connection's cache
  std::weak_ptr<StatementCache> cache_;
};

class Connection {
 public:
  // Opens with the given sqlite3_open_v2 flags. Throws SqliteError with SQLite's text.
  Connection(const std::string& path, int flags);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&&) = delete;

  // Runs one or more statements separated by ";" (no parameters, rows discarded).
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql) { return Statement(*this, sql); }

  // Runs sql with the given parameters and returns the number of rows changed.
  template <typename... Args>
  std::int64_t execute(std::string_view sql, const Args&... args) {
    Statement st(*this, sql);
    st.bind_all(args...);
    return st.run();
  }

  // Runs sql and maps its first row; throws NoRowsError when there is none.
  template <typename Map, typename... Args>
  auto query_row(std::string_view sql, Map&& map, const Args&... args) {
    Statement st(*this, sql);
    st.bind_all(args...);
    if (!st.step()) throw NoRowsError();
    return map(st);
  }

  std::int64_t last_insert_rowid() const;
  sqlite3* raw() { return db_; }
  [[noreturn]] void throw_last_error(int rc) const;

  // Depth of open transactions (0 = autocommit). Used by Transaction.
  int transaction_depth() const { return tx_depth_; }

 private:
  friend class Transaction;
  friend class Statement;
  sqlite3* db_ = nullptr;
  int tx_depth_ = 0;
  std::shared_ptr<StatementCache> cache_ = std::make_shared<StatementCache>();
};

// One read transaction around several reads under one hold of the mutex: a statement run
// outside a transaction takes and drops the log's read lock (system calls on its shared
// memory file) by itself, for every read. For reads only: a write inside it could need a
// write lock that its read snapshot no longer gets. Inside a transaction it does nothing.
class ReadTransaction {
 public:
  explicit ReadTransaction(Connection& conn);
  ~ReadTransaction();
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  Connection& conn_;
  bool open_ = false;
};

// Switches the connection's triggers off and on, and back on when it goes. For a writer
// that keeps by itself what the triggers would keep (the job figures of the rows a scan
// inserts): a row trigger on a many-row insert costs that insert about half its time.
// SQLite expires every prepared statement of the connection at each switch (they are
// prepared again at their next step). Caller holds the mutex for the switch's lifetime.
class TriggerSwitch {
 public:
  explicit TriggerSwitch(Connection& conn) : conn_(conn) {}
  ~TriggerSwitch();
  TriggerSwitch(const TriggerSwitch&) = delete;
  TriggerSwitch& operator=(const TriggerSwitch&) = delete;

  // Throws SqliteError when SQLite refuses the switch.
  void set(bool enabled);

 private:
  Connection& conn_;
  bool off_ = false;
};

// A write transaction. The outermost one is BEGIN IMMEDIATE (a deferred transaction that
// reads and then writes fails at once under WAL when another connection committed in
// between); an inner one is a SAVEPOINT, so a function that opens its own transaction
// can run inside a caller's. Without commit(), the destructor rolls back this level only.
class Transaction {
 public:
  explicit Transaction(Connection& conn);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();
  void rollback();

 private:
  Connection& conn_;
  int level_;
  bool done_ = false;
};

}  // namespace vellano::db
