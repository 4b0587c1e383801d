// The four PDF list reports (jobs, deliveries, audit log, activity log): an A4 landscape
// document with the cover block, one table (or the framed "Kayıt bulunmuyor." note) and
// the footer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "db/database.h"
#include "reports/pdf/layout.h"
#include "reports/sources.h"

namespace vellano::reports::pdf {

// Builds the document of one report from data already read. Throws the font errors.
std::unique_ptr<Document> build_list_report(const ListData& data);

// The PDF export of the report command: reads the records in one lock period (taking and
// releasing the mutex itself: the caller must not hold it), builds the document and writes
// it to `dest`; returns the record count. Unknown type: "Bilinmeyen rapor türü: {}",
// nothing read or written. A failed write: "PDF kaydedilemedi: {dest}", the earlier file
// unchanged.
std::size_t export_table_report_pdf(db::DbMutex& db, std::string_view report_type, const std::string& dest);

}  // namespace vellano::reports::pdf
