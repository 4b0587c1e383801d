// Which tools a question needs: the report formats and months it asks for, whether it
// asks for an activity summary, and the plans of tools for each kind of question.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ai/assistant.h"
#include "ai/assistant_text.h"

namespace vellano::ai::assistant {

namespace {

using Json = nlohmann::json;
using History = std::vector<memory::AssistantChatMessage>;
using text::has;
using text::has_any;
using text::lower;
using text::trimmed;

// The arguments are stored as JSON text, which the tools parse again when they run. Without
// arguments the text is "{}".
PlannedTool tool(const char* name, const Json& args = Json::object()) { return PlannedTool{name, args.dump()}; }

// The first occurrence of `needle` in `hay` that no digit precedes.
bool has_number_phrase(std::string_view hay, const std::string& needle) {
  for (std::size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) {
    // A digit in front means the needle is only the tail of a larger number: "4 ay" must not match
    // in "14 ay". The search then goes on, as a later match may stand alone.
    if (at == 0 || hay[at - 1] < '0' || hay[at - 1] > '9') return true;
  }
  return false;
}

}  // namespace

// Decides in three steps: a format named in the message wins, then a request for a report without
// a format means both, then a vague message is read in the light of recent history. "Excel raporu
// hazırla" therefore gives Excel alone.
std::vector<ReportFormat> wanted_report_formats(std::string_view message, const History& history) {
  const std::string l = lower(message);
  const bool excel = has_any(l, {"excel", "xlsx"});
  const bool pdf = has(l, "pdf");
  if (pdf && excel) return {ReportFormat::Pdf, ReportFormat::Excel};
  if (excel) return {ReportFormat::Excel};
  if (pdf) return {ReportFormat::Pdf};
  bool both = (has(l, "rapor") && has_any(l, {"hazırla", "oluştur", "yap", "detay", "çıkar", "indir", "gönder"})) ||
              (has(l, "raporu") && has(l, "gönder")) || has(l, "detaylı rapor");
  // Follow-ups such as "ikisini" name no report themselves, so the four newest history entries are
  // searched, newest first. A match there gives both formats, even if that entry named only one.
  if (!both && has_any(l, {"pdf", "excel", "xlsx", "rapor", "gönder", "hazırla", "ikisini", "her ikisi"})) {
    for (std::size_t i = 0; i < history.size() && i < 4; ++i) {
      const std::string h = lower(history[history.size() - 1 - i].content);
      if (has_any(h, {"pdf", "excel", "rapor hazırla", "detaylı rapor"})) {
        both = true;
        break;
      }
    }
  }
  if (both) return {ReportFormat::Pdf, ReportFormat::Excel};
  return {};
}

bool wants_activity_summary(std::string_view message) {
  const std::string l = lower(message);
  if (has_any(l, {"aktivite", "son 1 ay", "son bir ay"})) return true;
  // These are substring tests, so "son 3 hafta" and "geçen ay" match, and so do longer words that
  // contain the same letters.
  return has_any(l, {"son", "geçen"}) && has_any(l, {"ay", "hafta", "gün"});
}

std::optional<std::uint32_t> parse_report_months_from_text(std::string_view text) {
  const std::string l = lower(text);
  // Counts down, so the largest period named wins: "3 ay" and "6 ay" in one text give 6. Periods
  // above 24 are not recognised, and "36 ay" does not pass as 6 because a digit precedes it.
  for (std::uint32_t n = 24; n >= 1; --n) {
    // "{n} aylık" and "son {n} ay" both contain "{n} ay".
    if (has_number_phrase(l, fmt::format("{} ay", n))) return n;
  }
  // Tested after the numbers, so an explicit count of months takes precedence.
  if (has(l, "yıllık")) return 12;
  return std::nullopt;
}

// The message decides first, then the newest history entry that names a period, then the caller's
// fallback: 4 for reports, 1 for the activity summary.
std::uint32_t report_months(std::string_view message, const History& history, std::uint32_t fallback) {
  if (auto m = parse_report_months_from_text(message)) return *m;
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (auto m = parse_report_months_from_text(it->content)) return *m;
  }
  return fallback;
}

PlannedTool report_tool(ReportFormat format, std::uint32_t months) {
  return tool(format == ReportFormat::Pdf ? "generate_studio_report_pdf" : "generate_studio_report_excel",
              Json{{"months", months}});
}

// The dashboard and activity tools come first in every report plan, so the reply has figures
// beside the files. Both report tools get the same months.
std::vector<PlannedTool> report_plan(std::string_view message, const History& history,
                                     const std::vector<ReportFormat>& formats) {
  const std::uint32_t months = report_months(message, history, 4);
  std::vector<PlannedTool> plan{tool("get_dashboard_stats"), tool("get_recent_activity")};
  if (text::has_format(formats, ReportFormat::Pdf)) plan.push_back(report_tool(ReportFormat::Pdf, months));
  if (text::has_format(formats, ReportFormat::Excel)) plan.push_back(report_tool(ReportFormat::Excel, months));
  return plan;
}

std::vector<PlannedTool> keyword_plan(std::string_view message) {
  const std::string l = lower(message);
  std::vector<PlannedTool> plan{tool("get_dashboard_stats")};
  if (has(l, "hazır") || (has(l, "teslim") && has(l, "düğün"))) plan.push_back(tool("list_weddings_by_status", {{"status", "ready"}}));
  const bool jobs = has_any(l, {"düğün", "mekan", "ara"});
  // The length is in bytes and keeps a bare "ara" from being searched as a query.
  if (jobs && l.size() > 4) {
    std::string q = trimmed(message);
    for (char& c : q) {
      // Turns double quotes into single ones, so the query needs no escaped quotes in its JSON
      // text.
      if (c == '"') c = '\'';
    }
    plan.push_back(tool("search_weddings", {{"query", q}}));
  }
  // Added even when a search is planned, so the full list is there if the search finds nothing.
  if (jobs) plan.push_back(tool("list_weddings_by_status", {{"status", "all"}}));
  if (has_any(l, {"teslimat", "teslim"})) plan.push_back(tool("list_recent_deliveries"));
  // The second test adds messages with "son" but no unit of time; "geçen hafta" is caught only by
  // the first.
  if (wants_activity_summary(message) || has_any(l, {"aktivite", "son"})) plan.push_back(tool("get_recent_activity"));
  return plan;
}

// Does not look at the question: it gathers general figures and lists, and it makes no report
// files.
std::vector<PlannedTool> fixed_plan() {
  return {tool("get_dashboard_stats"), tool("list_weddings_by_status", {{"status", "ready"}}),
          tool("list_weddings_by_status", {{"status", "all"}}), tool("list_recent_deliveries")};
}

}  // namespace vellano::ai::assistant
