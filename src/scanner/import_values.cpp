/*
 * Turns a job's stored JSON text into optional strings, one per field, and back, and decides
 * whether an import may replace a job value. Text that cannot be used gives an empty record, so
 * callers cannot tell it from a job without one. Forgetting fields is a read, a reset in memory
 * and a write of the whole record, so the caller must keep other writers out between these steps.
 */
#include "scanner/import_values.h"

#include <nlohmann/json.hpp>

#include "turkish/text.h"

namespace vellano::scanner::auto_import {

JobValues parse_imported_values(const std::optional<std::string>& column) {
  JobValues out;
  if (!column) return out;
  // With the last argument false, malformed text comes back as a discarded value instead of
  // throwing.
  const nlohmann::json j = nlohmann::json::parse(*column, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  for (std::size_t i = 0; i < kJobFieldCount; ++i) {
    auto it = j.find(std::string(kJobFieldKeys[i]));
    if (it != j.end() && it->is_string()) out.values[i] = it->get<std::string>();
  }
  return out;
}

std::optional<std::string> render_imported_values(const JobValues& record) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < kJobFieldCount; ++i) {
    if (record.values[i]) j[std::string(kJobFieldKeys[i])] = *record.values[i];
  }
  if (j.empty()) return std::nullopt;
  // dump throws on text that is not valid UTF-8, so the values must be UTF-8 already.
  return j.dump();
}

bool import_owns(const std::optional<std::string>& current, const std::optional<std::string>& imported) {
  // Trimming serves the blank test alone; the comparison below is exact, so "14:00 " no longer
  // matches an imported "14:00".
  if (!current || turkish::trim_unicode_space(*current).empty()) return true;
  return imported && *imported == *current;
}

JobValues read_imported_values(db::Connection& conn, const std::string& job_id) {
  auto st = conn.prepare("SELECT import_values FROM weddings WHERE id = ?1");
  st.bind(1, job_id);
  if (!st.step()) return {};
  return parse_imported_values(st.opt_text(0));
}

void write_imported_values(db::Connection& conn, const std::string& job_id, const JobValues& record) {
  conn.execute("UPDATE weddings SET import_values = ?2 WHERE id = ?1", job_id, render_imported_values(record));
}

void forget_imported_values(db::Connection& conn, const std::string& job_id, const std::vector<JobField>& fields) {
  JobValues record = read_imported_values(conn, job_id);
  bool changed = false;
  for (JobField f : fields) {
    if (record[f]) {
      record[f].reset();
      changed = true;
    }
  }
  if (changed) write_imported_values(conn, job_id, record);
}

}  // namespace vellano::scanner::auto_import
