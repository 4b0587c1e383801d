/*
 * Checks a database's schema against the program's own and adapts its stored paths to the present
 * machine. The schema check compares sqlite_master with a list obtained by running the migrations
 * on an empty in-memory database, and throws at the first object it does not recognise. The path
 * pass works in one transaction: it reads each wedding's folders, then clears or deletes paths
 * that lie outside the folders allowed for them. Both sides of each comparison are brought to
 * canonical form first.
 */
#include "backup/restored_data.h"

#include <map>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "db/database.h"
#include "platform/fs.h"
#include "support/error.h"

namespace vellano::backup {

namespace {

namespace fs = std::filesystem;

// Tables and indexes are kept apart so that a name is accepted only for the kind of object it
// belongs to.
struct KnownObjects {
  std::set<std::string> tables;
  std::set<std::string> indexes;
};

// The tables and indexes the schema steps create. Every step is additive (no release
// dropped or renamed an object), so the current list holds every released one.
const KnownObjects& known_objects() {
  // Built on the first call and shared afterwards. If a migration throws here, the static stays
  // uninitialised and the next call tries again.
  static const KnownObjects known = [] {
    KnownObjects k;
    db::Connection mem(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY);
    db::migrations::run_migrations(mem);
    auto st = mem.prepare("SELECT type, name FROM sqlite_master");
    while (st.step()) {
      const std::string type = st.text(0);
      if (type == "table") k.tables.insert(st.text(1));
      if (type == "index") k.indexes.insert(st.text(1));
    }
    return k;
  }();
  return known;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// SQLite reserves the "sqlite_" prefix for itself: automatic indexes back UNIQUE and PRIMARY KEY
// constraints, sqlite_sequence serves AUTOINCREMENT and sqlite_stat tables come from ANALYZE.
bool sqlite_own(const std::string& type, const std::string& name) {
  if (type == "index") return starts_with(name, "sqlite_autoindex_");
  if (type == "table") return name == "sqlite_sequence" || starts_with(name, "sqlite_stat");
  return false;
}

// Looks at the first 64 characters only, dropping leading whitespace and folding each later run
// into one space, so "CREATE  VIRTUAL\nTABLE t" becomes "create virtual table t" and matches.
bool is_virtual_table(std::string_view sql) {
  // SQLite stores the statement as written; compare without regard to ASCII case.
  constexpr std::string_view kCreate = "create virtual";
  std::string head;
  for (char c : sql.substr(0, 64)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!head.empty() && head.back() != ' ') head += ' ';
      continue;
    }
    head += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return starts_with(head, kCreate);
}

// The absolute, normalised form with links of its existing part resolved; empty for a
// path that is not absolute (it could mean anything on this machine).
std::string canonical_or_empty(const std::string& path) {
  if (path.empty() || path.front() != '/') return {};
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::path(path), ec);
  if (ec) p = fs::path(path).lexically_normal();
  return p.string();
}

// Only `path` is resolved here, so the folders must be passed in canonical form already. An empty
// or relative path is within nothing.
bool within_any(const std::string& path, const std::vector<std::string>& folders) {
  const std::string c = canonical_or_empty(path);
  if (c.empty()) return false;
  for (const auto& f : folders) {
    if (!f.empty() && platform::fs::path_within(c, f)) return true;
  }
  return false;
}

}  // namespace

void check_schema_is_ours(db::Connection& conn) {
  const KnownObjects& known = known_objects();
  auto st = conn.prepare("SELECT type, name, sql FROM sqlite_master");
  while (st.step()) {
    const std::string type = st.text(0);
    const std::string name = st.opt_text(1).value_or("");
    const std::string sql = st.opt_text(2).value_or("");
    // Triggers and views match neither branch and stay refused. A known table name is not enough
    // either, because a virtual table could carry it.
    bool ok = false;
    if (type == "table") {
      ok = (known.tables.count(name) > 0 && !is_virtual_table(sql)) || sqlite_own(type, name);
    } else if (type == "index") {
      ok = known.indexes.count(name) > 0 || sqlite_own(type, name);
    }
    if (!ok) throw support::Error(kForeignSchemaText);
  }
}

PathMends mend_stored_paths(db::Connection& conn, const fs::path& data_dir) {
  PathMends mends;
  const std::string data = canonical_or_empty(fs::absolute(data_dir).string());
  const std::string cache = canonical_or_empty((fs::absolute(data_dir) / "deliveries").string());

  db::Transaction tx(conn);

  std::map<std::string, std::vector<std::string>> folders;
  {
    auto st = conn.prepare("SELECT wedding_id, path FROM wedding_folders");
    while (st.step()) {
      const std::string c = canonical_or_empty(st.opt_text(1).value_or(""));
      // Relative or empty folders are dropped here, so a wedding that has only such folders allows
      // no path at all.
      if (!c.empty()) folders[st.opt_text(0).value_or("")].push_back(c);
    }
  }
  // Uses find rather than operator[] so that a lookup adds no entry; the static empty list gives
  // the returned reference something lasting to point to.
  auto folders_of = [&](const std::string& wedding_id) -> const std::vector<std::string>& {
    static const std::vector<std::string> none;
    auto it = folders.find(wedding_id);
    return it == folders.end() ? none : it->second;
  };

  {
    // Ids are gathered first and updated after the loop, since changing a table while a SELECT
    // walks it leaves open which rows SQLite still returns.
    std::vector<std::string> clear;
    auto st = conn.prepare(
        "SELECT id, wedding_id, zip_path, packaging FROM deliveries WHERE zip_path IS NOT NULL");
    while (st.step()) {
      const std::string id = st.text(0);
      const std::string wedding_id = st.opt_text(1).value_or("");
      const std::string path = st.is_null(2) ? std::string() : st.text(2);
      const std::string packaging = st.opt_text(3).value_or("zip");
      // A "direct" package must lie in one of its own wedding's folders; every other kind,
      // including a NULL packaging read as "zip", must lie in the "deliveries" folder of the data
      // folder.
      const bool ok = packaging == "direct" ? within_any(path, folders_of(wedding_id))
                                            : within_any(path, {cache});
      if (!ok) clear.push_back(id);
    }
    for (const auto& id : clear) conn.execute("UPDATE deliveries SET zip_path = NULL WHERE id = ?1", id);
    mends.packages_cleared = static_cast<std::int64_t>(clear.size());
  }

  {
    std::vector<std::string> remove;
    auto st = conn.prepare("SELECT id, wedding_id, full_path FROM file_index");
    while (st.step()) {
      const std::string path = st.is_null(2) ? std::string() : st.text(2);
      // A NULL path fails the test like a foreign one, and a wedding without usable folders loses
      // all its index rows.
      if (!within_any(path, folders_of(st.opt_text(1).value_or("")))) remove.push_back(st.text(0));
    }
    for (const auto& id : remove) conn.execute("DELETE FROM file_index WHERE id = ?1", id);
    mends.index_rows_removed = static_cast<std::int64_t>(remove.size());
  }

  {
    auto st = conn.prepare("SELECT value FROM settings WHERE key = 'profile_image_path'");
    if (st.step()) {
      const std::string path = st.is_null(0) ? std::string() : st.text(0);
      // An empty value already means no picture, so it is left alone and not reported as dropped.
      if (!path.empty() && !within_any(path, {data})) {
        // Ends the read of this row before the same row is written.
        st.reset();
        conn.execute("UPDATE settings SET value = '' WHERE key = 'profile_image_path'");
        mends.profile_picture_dropped = true;
      }
    }
  }

  tx.commit();
  return mends;
}

}  // namespace vellano::backup
