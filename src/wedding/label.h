// The label of a job as the studio reads it beside log entries and in the audit of a
// deletion: the bride's name, " & " and the groom's name (blank when the groom's name is
// NULL) when the bride's name is neither NULL nor empty, else the venue.
//
// The rule exists once, as an SQL expression, so the listings that join the logs to
// their jobs and the C++ callers that label one job cannot disagree.
#pragma once

#include <optional>
#include <string>

#include "db/connection.h"

namespace vellano::wedding {

// The label expression over a `weddings` row aliased `w`. Under a LEFT JOIN that found no
// job it yields NULL.
inline constexpr const char* kJobLabelSql =
    "CASE WHEN w.bride_name IS NOT NULL AND w.bride_name != '' "
    "THEN w.bride_name || ' & ' || COALESCE(w.groom_name, '') "
    "ELSE w.venue END";

// The couple alone, as the conversation list labels a conversation's job: NULL when the
// bride's name is NULL (no label then, and no venue in its place), else the bride's name,
// " & " and the groom's name (blank when NULL).
inline constexpr const char* kCoupleLabelSql = "(w.bride_name || ' & ' || COALESCE(w.groom_name, ''))";

// The label of the job with that id, or none when no job has it. The caller holds the
// database mutex. Throws the database error of a failed read.
std::optional<std::string> job_label(db::Connection& conn, const std::string& id);

}  // namespace vellano::wedding
