// The Excel list reports (jobs, deliveries, audit log, activity log) and the workbook
// helpers they share.
//
// Every workbook is built and closed under a thread-local C numeric locale (libxlsxwriter
// formats numbers and widths with the C library, and under tr_TR it writes "1,5", which
// corrupts the file), every text passes through valid_utf8 and goes in as a string cell
// (a customer's "=..." stays text, never a formula), and the file is written through
// OutputFile (temporary name, flush, rename).
#pragma once

#include <locale.h>
#include <xlsxwriter.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "reports/output_file.h"
#include "reports/sources.h"

namespace vellano::reports {

// Switches the calling thread to the C numeric locale for its lifetime (uselocale), so
// nothing the process locale says reaches a workbook; restores the thread's locale after.
class CNumericScope {
 public:
  CNumericScope();
  ~CNumericScope();
  CNumericScope(const CNumericScope&) = delete;
  CNumericScope& operator=(const CNumericScope&) = delete;

 private:
  locale_t c_ = nullptr;
  locale_t previous_ = nullptr;
};

// The Turkish sentence of a libxlsxwriter error code (its own strings are English).
std::string xlsx_error_text(lxw_error err, const std::string& dest);

// One worksheet whose cells are written through here, so the widths of the autofit are
// known: the longest line of any cell in code points, header included.
class Sheet {
 public:
  explicit Sheet(lxw_worksheet* ws) : ws_(ws) {}
  // A text cell (invalid UTF-8 replaced). Throws support::Error with the writer's error
  // in Turkish, e.g. for a text over 32,767 characters.
  void text(lxw_row_t row, lxw_col_t col, std::string_view value, lxw_format* format = nullptr);
  void number(lxw_row_t row, lxw_col_t col, double value, lxw_format* format = nullptr);
  // A fixed width; the autofit never makes this column narrower.
  void width(lxw_col_t col, double chars);
  // Sets every column to the longest line seen in it (at most 255), or its fixed width
  // when that is larger.
  void autofit();
  lxw_worksheet* raw() { return ws_; }

 private:
  void seen(lxw_col_t col, std::string_view value);
  lxw_worksheet* ws_;
  std::vector<std::size_t> fit_;
  std::vector<double> fixed_;
};

// The header texts in row 1 from column A on, each with `format`; stops at the first
// failing write (thrown).
void write_headers(Sheet& sheet, const std::vector<std::string>& headers, lxw_format* format);

// A workbook writing to a temporary file beside `dest`, made at construction (a missing
// or refusing folder fails here: "Excel dosyası kaydedilemedi: {dest} oluşturulamadı
// (...)"). Build it inside a CNumericScope. The destructor frees a workbook that was never
// saved and removes the temporary file.
class Workbook {
 public:
  explicit Workbook(const std::string& dest);
  ~Workbook();
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;
  lxw_workbook* raw() { return wb_; }
  // A new worksheet of that name; throws the writer's error.
  Sheet add_sheet(const std::string& name);
  lxw_format* bold();
  lxw_format* wrap();

  // Closes the workbook into its temporary file and renames it over the destination.
  // Failure: "Excel dosyası kaydedilemedi: {reason}"; the destination is unchanged.
  void save();

 private:
  std::unique_ptr<OutputFile> out_;
  lxw_workbook* wb_ = nullptr;
  bool closed_ = false;
};

// Writes one list report workbook to `dest` from data already read; returns its record
// count. Call without the database mutex.
std::size_t write_list_xlsx(const ListData& data, const std::string& dest);

// The Excel export of the report command: reads the records in one lock period (taking
// and releasing the mutex itself: the caller must not hold it), then builds and writes
// the workbook. Unknown type: "Bilinmeyen rapor türü: {}", nothing read or written.
std::size_t export_report(db::DbMutex& db, std::string_view report_type, const std::string& dest);

}  // namespace vellano::reports
