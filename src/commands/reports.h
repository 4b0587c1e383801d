// The report commands `export_report_excel` and `export_report_pdf`: one list report
// ("weddings", "deliveries", "audit" or "activity") written to the path the user chose.
//
// Long commands: they run on the blocking pool (a 5,000-row PDF takes seconds). Each takes
// the database mutex only to read its records and releases it before building and writing
// the file, so the caller must not hold it. Errors are the reports' own texts
// ("Bilinmeyen rapor türü: …", "Excel dosyası kaydedilemedi: …", "PDF kaydedilemedi: …").
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/rows.h"
#include "db/database.h"

namespace vellano::commands {

// The rows of export_report_excel and export_report_pdf (long, "İşlem iptal: {}").
CommandList report_rows();

}  // namespace vellano::commands

namespace vellano::commands::reports {

struct ReportExportResult {
  std::string path;       // the destination exactly as given
  std::size_t row_count;  // records written
};

// {"path", "rowCount"}.
nlohmann::ordered_json to_json(const ReportExportResult& r);

ReportExportResult export_report_excel(db::DbMutex& db, const std::string& report_type, const std::string& dest);
ReportExportResult export_report_pdf(db::DbMutex& db, const std::string& report_type, const std::string& dest);

}  // namespace vellano::commands::reports
