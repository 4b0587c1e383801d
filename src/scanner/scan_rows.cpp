/*
 * Turns one job's index rows into the map its walked files are compared with. Texts are viewed in
 * SQLite's own buffers, checked, then copied into the arena. Publishing the map with set_ready()
 * is left to the caller.
 */
#include "scanner/scan_rows.h"

#include <sqlite3.h>

#include "scanner/indexed_files.h"

namespace vellano::scanner {

void read_indexed_files(db::Connection& conn, const std::string& wedding_id, std::size_t expected,
                        IndexedFiles& out) {
  if (expected > 0) out.rows().reserve(expected);
  auto st = conn.prepare(
      "SELECT full_path, id, filename, extension, size_bytes, file_type, indexed_at, mtime_ns FROM file_index "
      "WHERE wedding_id = ?1");
  st.bind(1, wedding_id);
  sqlite3_stmt* raw = st.raw();
  // The view is valid only until the next step, so whatever is kept must be copied; a value of
  // another type counts as none.
  auto text_at = [raw](int col) -> std::optional<std::string_view> {
    if (sqlite3_column_type(raw, col) != SQLITE_TEXT) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, col));
    return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(raw, col)));
  };
  auto int_at = [raw](int col) -> std::optional<std::int64_t> {
    if (sqlite3_column_type(raw, col) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(raw, col);
  };
  std::pmr::memory_resource* arena = out.arena();
  while (st.step()) {
    const auto path = text_at(0);
    const auto id = text_at(1);
    if (!path || !id) continue;
    const auto slash = path->rfind('/');
    // "/a/b.jpg" gives "b.jpg"; a path without a slash is its own name.
    const std::string_view name = path->substr(slash == std::string_view::npos ? 0 : slash + 1);
    const auto filename = text_at(2);
    const auto extension = text_at(3);
    const bool names_differ = !filename || *filename != name || !extension || *extension != file_extension(name);
    // A size that is not an integer becomes -1, which matches no real file's size, so row_current
    // fails and the row is rewritten.
    IndexedFile row{std::pmr::string(*id, arena), int_at(4).value_or(-1), int_at(7),
                    std::pmr::string(text_at(5).value_or(std::string_view()), arena), std::nullopt,
                    names_differ, false};
    // The arena is passed explicitly, or the string would use the default memory resource.
    if (auto at = text_at(6)) row.indexed_at.emplace(*at, arena);
    out.rows().emplace(std::pmr::string(*path, arena), std::move(row));
  }
}
}  // namespace vellano::scanner
