// The studio summary report over the last 1 to 24 months, as a PDF and as a workbook,
// written into the reports folder ("Vellano Raporlar" under the user's Downloads folder)
// as "vellano-rapor-{%Y-%m-%d-%H%M}.pdf" / ".xlsx" in local time; a later summary of the
// same minute gets a name of its own ("…-1430-2.pdf", "…-1430-3.pdf", created exclusively),
// so no summary file is ever replaced and each answer's path names its own report.
//
// Both generate functions read the dashboard figures and the tunnel status first, then
// take the database mutex once to read the settings and the records of the period (one
// consistent snapshot) and release it before they build, render or write anything: the
// caller must not hold the mutex. They fail with support::Error: the dashboard's error
// text, a database error unchanged, the folder's error, the font errors, or the writer's
// save error ("Excel dosyası kaydedilemedi: …", "PDF kaydedilemedi: {path}"). A failed
// write leaves no file behind and every earlier file as it was.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "activity/records.h"
#include "branding/presets.h"
#include "db/database.h"
#include "delivery/records.h"
#include "reports/pdf/layout.h"
#include "tunnel/status_reader.h"
#include "wedding/records.h"

namespace vellano::reports {

struct StudioSummaryResult {
  std::string path;          // absolute path of the written file
  std::uint32_t months = 1;  // the normalised month count
  std::int64_t wedding_count = 0;
  std::int64_t delivery_count = 0;
};

// 0 becomes 1, 1 to 24 stay, anything above 24 becomes 24.
std::uint32_t normalize_months(std::uint32_t months);

// The figures of the moment, not limited to the period.
struct SummaryFigures {
  std::int64_t pending_messages = 0;
  std::int64_t ready_weddings = 0;
  std::int64_t delivered_today = 0;
  double total_size_gb = 0;
  bool link_active = false;  // the tunnel reports ready
};

// Everything both formats show.
struct SummaryData {
  std::uint32_t months = 1;
  branding::PresetLabels labels{};
  std::string studio_name;  // the PDF's: photographer_name as stored, else the brand name
  std::chrono::year_month_day today{};
  std::chrono::year_month_day cutoff{};
  SummaryFigures figures;
  std::vector<wedding::Wedding> weddings;     // the period's, latest date first
  std::vector<delivery::Delivery> deliveries;  // the period's, newest first
  std::vector<activity::ActivityEntry> activity;  // the period's among the 500 newest
  std::unordered_map<std::string, std::string> labels_by_id;  // every job's display label

  std::int64_t ready = 0, delivered = 0, pending = 0;  // period jobs by exact status
  std::int64_t photos = 0;                             // photo sum of the period jobs
  std::int64_t sent = 0;                               // period deliveries "sent"

  // The job label of a delivery's job, or the id itself when no job has it.
  std::string job_label(const std::string& wedding_id) const;
};

// The activity rows the summary looks at (the newest), and the PDF's table limits.
inline constexpr std::int64_t kSummaryActivityLimit = 500;
inline constexpr std::size_t kPdfDeliveryRows = 35;
inline constexpr std::size_t kPdfActivityRows = 25;

// Whether a job's date keeps it in the period: unless its whole text reads as
// "YYYY-MM-DD" and is earlier than the cutoff (empty and unreadable dates stay).
bool wedding_in_period(const std::string& date, std::chrono::year_month_day cutoff);

// Takes the database mutex once, reads the settings (`workspace_preset`,
// `photographer_name`, by key: a locked keyring fails nothing), every job, every delivery
// created since the cutoff and the 500 newest activity rows, and releases it; then keeps
// and orders the period's records and counts the figures. Today is the program clock's
// local date. Throws the database error unchanged.
SummaryData read_summary_data(db::DbMutex& db, const SummaryFigures& figures, std::uint32_t months);

// Builds the workbook from data already read and writes it to `dest`. Call without the
// database mutex.
void write_summary_xlsx(const SummaryData& data, const std::string& dest);

StudioSummaryResult generate_studio_summary_xlsx(db::DbMutex& db, const tunnel::StatusReader& link, std::uint32_t months);

namespace pdf {

// The first day of the period: today's local date (the program clock) `months` calendar
// months back, the day of the month kept or, where the target month is shorter, its last
// day. `months` is normalised first (0 counts as 1, above 24 as 24).
std::chrono::year_month_day cutoff_date(std::uint32_t months);
// The same from a given today.
std::chrono::year_month_day cutoff_date(std::chrono::year_month_day today, std::uint32_t months);

// The summary document from data already read (A4 portrait, page header on every page).
// Throws the font errors.
std::unique_ptr<Document> build_summary_pdf(const SummaryData& data);

StudioSummaryResult generate_studio_summary_pdf(db::DbMutex& db, const tunnel::StatusReader& link, std::uint32_t months);

}  // namespace pdf

}  // namespace vellano::reports
