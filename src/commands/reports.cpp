/*
 * Answers an export call with the written path and record count. A row reads both texts on the
 * dispatching thread, and the work it returns later runs the Excel or PDF exporter against the
 * job's own database, then turns the result into JSON.
 */
#include "commands/reports.h"

#include "reports/pdf/list_reports.h"
#include "reports/xlsx.h"

namespace vellano::commands::reports {

nlohmann::ordered_json to_json(const ReportExportResult& r) {
  nlohmann::ordered_json j;
  j["path"] = r.path;
  j["rowCount"] = r.row_count;
  return j;
}

ReportExportResult export_report_excel(db::DbMutex& db, const std::string& report_type, const std::string& dest) {
  return {dest, vellano::reports::export_report(db, report_type, dest)};
}

ReportExportResult export_report_pdf(db::DbMutex& db, const std::string& report_type, const std::string& dest) {
  return {dest, vellano::reports::pdf::export_table_report_pdf(db, report_type, dest)};
}

}  // namespace vellano::commands::reports

namespace vellano::commands {

CommandList report_rows() {
  using C = CommandContext;
  auto row = [](std::string_view name, auto export_fn) {
    const CommandKeys keys = {key("reportType", Kind::Text, Required), key("destPath", Kind::Text, Required)};
    return long_running(name, "İşlem iptal: {}", keys, [export_fn](const Args& a) -> LongWork {
      // The two texts are copied into the work because Args only refers to the call's JSON, which
      // need not outlive the dispatch that reads it.
      return [export_fn, type = a.text("reportType"), dest = a.text("destPath")](C& c) {
        return reports::to_json(export_fn(*c.state.db, type, dest));
      };
    });
  };
  return {
      row("export_report_excel", reports::export_report_excel),
      row("export_report_pdf", reports::export_report_pdf),
  };
}

}  // namespace vellano::commands
