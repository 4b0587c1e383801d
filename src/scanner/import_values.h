// The job values a folder import last wrote, kept per job (weddings.import_values, a
// small JSON object), so that an import fills only what is still its own.
//
// An import may write a job's date, time, venue or names only where the job's value is
// empty or still equals what an earlier import wrote there; any other value was typed or
// edited by the studio (a job entered by hand has no record at all) and is never written
// over by a folder name or a contact file. A studio edit of a value forgets the import's
// record of it, so an edit back to what the import once wrote stays the studio's too.
//
// Pure except read/forget, which run on the caller's connection: the caller holds the
// database mutex.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace vellano::scanner::auto_import {

// The job values an import writes, in the order of JobValues::values.
enum class JobField : std::size_t { date = 0, time, venue, bride_name, groom_name };
inline constexpr std::size_t kJobFieldCount = 5;
// The keys of the record, one per field in that order (also the job columns' names).
inline constexpr std::array<std::string_view, kJobFieldCount> kJobFieldKeys{"date", "time", "venue", "bride_name",
                                                                            "groom_name"};

struct JobValues {
  std::array<std::optional<std::string>, kJobFieldCount> values;
  std::optional<std::string>& operator[](JobField f) { return values[static_cast<std::size_t>(f)]; }
  const std::optional<std::string>& operator[](JobField f) const { return values[static_cast<std::size_t>(f)]; }
  bool operator==(const JobValues&) const = default;
};

// The record as stored: absent, not JSON, or not an object reads as no record (every
// value then counts as typed); keys other than the five and values that are no text are
// left out.
JobValues parse_imported_values(const std::optional<std::string>& column);

// The column text of a record: a JSON object of its present values, none when it has no
// value at all.
std::optional<std::string> render_imported_values(const JobValues& record);

// Whether an import may write a field whose job value is `current`: the value is absent
// or blank, or it still equals what the import last wrote (`imported`).
bool import_owns(const std::optional<std::string>& current, const std::optional<std::string>& imported);

// The job's record; no record for a job that has none or does not exist.
JobValues read_imported_values(db::Connection& conn, const std::string& job_id);

// Writes the job's record (nothing is written for a job that does not exist).
void write_imported_values(db::Connection& conn, const std::string& job_id, const JobValues& record);

// The studio changed these fields of the job: they are its own from now on. Writes only
// when the record held one of them.
void forget_imported_values(db::Connection& conn, const std::string& job_id, const std::vector<JobField>& fields);

}  // namespace vellano::scanner::auto_import
