/*
 * Runs SQL through the SQLite C API and turns its result codes into exceptions. A Statement takes
 * a prepared handle from the connection's cache or compiles one, is bound and stepped, and gives
 * the handle up when it is destroyed. A handle has one owner at a time, the cache or one
 * Statement. Transactions share a depth counter on the connection that tells an outermost BEGIN
 * from a nested SAVEPOINT, so levels must end in the reverse order of their start.
 */
#include "db/connection.h"

#include <fmt/format.h>

namespace vellano::db {

namespace {

// Set once, before the first connection initialises SQLite. Its memory statistics (which
// nothing here reads) take a process-wide mutex around every allocation SQLite makes, so
// a scan writing on one connection and the server reading on its own would queue on it.
// A setting refused because SQLite is already initialised leaves only that cost.
void configure_sqlite_once() {
  static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)configured;
}

const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

Statement::Statement(Connection& conn, std::string_view sql) : conn_(&conn), sql_(sql), cache_(conn.cache_) {
  stmt_ = conn.cache_->take(sql_);
  if (stmt_) return;
  // With no tail pointer passed, only the first statement of the text is compiled and the rest
  // goes unnoticed.
  int rc = sqlite3_prepare_v2(conn.raw(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    conn.throw_last_error(rc);
  }
  // A blank text or a lone comment compiles without error but yields no handle.
  if (stmt_ == nullptr) throw SqliteError(SQLITE_MISUSE, SQLITE_MISUSE, "empty SQL statement");
}

Statement::~Statement() {
  if (!stmt_) return;
  if (auto cache = cache_.lock()) {
    cache->keep(std::move(sql_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

Statement::Statement(Statement&& o) noexcept
    : conn_(o.conn_), stmt_(o.stmt_), sql_(std::move(o.sql_)), cache_(std::move(o.cache_)) {
  // Otherwise both destructors would hand the same handle back.
  o.stmt_ = nullptr;
}

sqlite3_stmt* StatementCache::take(const std::string& sql) {
  std::lock_guard lock(mutex);
  auto it = kept.find(sql);
  if (it == kept.end()) return nullptr;
  sqlite3_stmt* stmt = it->second;
  // Taken out, not lent: two live statements of one text would otherwise share a cursor and
  // bindings.
  kept.erase(it);
  return stmt;
}

void StatementCache::keep(std::string sql, sqlite3_stmt* stmt) {
  // Reset and unbound, it holds no read snapshot and no values of its last use.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  std::lock_guard lock(mutex);
  // The text is already kept when two statements of it were alive at once; the one that ends later
  // is finalised. A full cache evicts nothing, so the newcomer goes.
  if (kept.size() >= kMax || kept.count(sql)) {
    sqlite3_finalize(stmt);
    return;
  }
  kept.emplace(std::move(sql), stmt);
}

StatementCache::~StatementCache() {
  for (auto& [sql, stmt] : kept) sqlite3_finalize(stmt);
}

void Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) conn_->throw_last_error(rc);
}

// SQLite copies the text, so the caller's buffer may go right after the call. A view whose data
// pointer is null binds NULL, not an empty text.
Statement& Statement::bind(int index, std::string_view value) {
  check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
Statement& Statement::bind_static(int index, std::string_view value) {
  check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}
Statement& Statement::bind(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}
Statement& Statement::bind(int index, double value) {
  check_bind(sqlite3_bind_double(stmt_, index, value));
  return *this;
}
Statement& Statement::bind(int index, std::nullptr_t) {
  check_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}
Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind(index, nullptr);
}
Statement& Statement::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind(index, nullptr);
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  conn_->throw_last_error(rc);
}

std::int64_t Statement::run() {
  while (step()) {
  }
  // SQLite counts the latest INSERT, UPDATE or DELETE, without rows changed by triggers. After a
  // CREATE TABLE the number is still that of an earlier statement.
  return sqlite3_changes64(conn_->raw());
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

void Statement::type_error(int col) const {
  throw SqliteError(SQLITE_MISMATCH, SQLITE_MISMATCH,
                    fmt::format("Invalid column type {} at index: {}, name: {}",
                                type_name(sqlite3_column_type(stmt_, col)), col, column_name(col)));
}

std::string Statement::text(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) type_error(col);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // Asked for after the text, the byte count is the length of that UTF-8 form, and nul bytes
  // inside the value survive.
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Statement::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::int64_t Statement::int64(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) type_error(col);
  return sqlite3_column_int64(stmt_, col);
}

std::optional<std::int64_t> Statement::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}

double Statement::real(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) type_error(col);
  return sqlite3_column_double(stmt_, col);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}

Connection::Connection(const std::string& path, int flags) {
  configure_sqlite_once();
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    int ext = db_ ? sqlite3_extended_errcode(db_) : rc;
    // A failed open can still leave a handle, and the destructor does not run when the constructor
    // throws. The message is copied first because it belongs to the handle.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw SqliteError(rc, ext, msg);
  }
  sqlite3_extended_result_codes(db_, 1);
}

Connection::~Connection() {
  cache_.reset();  // finalises the kept statements before the close
  if (db_) sqlite3_close_v2(db_);
}

Connection::Connection(Connection&& o) noexcept : db_(o.db_), tx_depth_(o.tx_depth_), cache_(std::move(o.cache_)) {
  o.db_ = nullptr;
}

void Connection::throw_last_error(int rc) const {
  // The low byte is the primary code: 2067, a broken UNIQUE constraint, gives 19. The details
  // describe the connection's latest call, so no other call may come between the failure and this
  // one.
  throw SqliteError(rc & 0xff, sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

void Connection::exec(std::string_view sql) {
  std::string s(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw SqliteError(rc & 0xff, sqlite3_extended_errcode(db_), msg);
  }
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

ReadTransaction::ReadTransaction(Connection& conn) : conn_(conn) {
  // The second test finds a transaction begun by a plain exec, which the depth does not count. The
  // BEGIN below is not counted either, so a Transaction opened inside would issue BEGIN IMMEDIATE
  // and be refused.
  if (conn_.transaction_depth() != 0 || !sqlite3_get_autocommit(conn_.raw())) return;
  conn_.exec("BEGIN");
  open_ = true;
}

ReadTransaction::~ReadTransaction() {
  if (!open_ || sqlite3_get_autocommit(conn_.raw())) return;
  try {
    conn_.exec("COMMIT");
  } catch (...) {
    // A failed COMMIT can leave the transaction open, which would hold its snapshot and make the
    // next BEGIN fail.
    try {
      conn_.exec("ROLLBACK");
    } catch (...) {
    }
  }
}

void TriggerSwitch::set(bool enabled) {
  if (enabled == !off_) return;
  int now = -1;
  const int rc = sqlite3_db_config(conn_.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, enabled ? 1 : 0, &now);
  if (rc != SQLITE_OK) conn_.throw_last_error(rc);
  if ((now != 0) != enabled) {
    throw SqliteError(SQLITE_MISUSE, SQLITE_MISUSE, "Veritabanı tetikleyicileri açılıp kapatılamadı");
  }
  off_ = !enabled;
}

TriggerSwitch::~TriggerSwitch() {
  if (off_) sqlite3_db_config(conn_.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 1, nullptr);
}

Transaction::Transaction(Connection& conn) : conn_(conn), level_(conn.tx_depth_) {
  if (level_ == 0) {
    conn_.exec("BEGIN IMMEDIATE");
  } else {
    conn_.exec(fmt::format("SAVEPOINT vellano_sp_{}", level_));
  }
  // Raised only once the SQL has succeeded: if it throws, no destructor runs to lower the depth
  // again.
  ++conn_.tx_depth_;
}

Transaction::~Transaction() {
  if (!done_) {
    try {
      rollback();
    } catch (...) {
    }
  }
}

void Transaction::commit() {
  if (done_) return;
  if (level_ == 0) {
    conn_.exec("COMMIT");
  } else {
    conn_.exec(fmt::format("RELEASE vellano_sp_{}", level_));
  }
  // Reached only on success; after a failed COMMIT the destructor still rolls back. A released
  // inner level is undone with the outer one if that rolls back.
  done_ = true;
  --conn_.tx_depth_;
}

void Transaction::rollback() {
  if (done_) return;
  // Marked before the SQL runs, so a rollback that throws is not tried again by the destructor and
  // the depth drops once.
  done_ = true;
  --conn_.tx_depth_;
  if (level_ == 0) {
    // SQLite may already have rolled back on its own (e.g. after SQLITE_FULL).
    if (!sqlite3_get_autocommit(conn_.raw())) conn_.exec("ROLLBACK");
  } else {
    // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE then removes it.
    conn_.exec(fmt::format("ROLLBACK TO vellano_sp_{}", level_));
    conn_.exec(fmt::format("RELEASE vellano_sp_{}", level_));
  }
}

}  // namespace vellano::db
