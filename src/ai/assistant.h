// The studio assistant: answers one Turkish question about the studio's own data.
//
// The engine chooses local data tools by keywords (the model is given no tools), gathers
// their outputs into the data text, answers report, activity and rate-limit questions
// locally and otherwise asks the chat-completion service to write the answer from that
// text. The exchange is stored in the thread. It runs on the blocking pool and takes the
// database mutex only for single steps (settings, each tool, each storage call), never
// during the AI request; the caller must not hold it.
//
// File markers ("[[PDF:{path}]]", "[[EXCEL:{path}]]") in a reply come only from the report
// tools of the same call; any other marker text is removed from every reply.
//
// Its parts: the router (which tools a question needs), the tools (assistant_tools.h:
// each returns a struct, its text rendered from it), the local replies (read those
// structs), the prompt, and the course of one question (assistant.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/assistant_tools.h"
#include "ai/client.h"
#include "ai/memory.h"
#include "settings/settings.h"
#include "tunnel/status_reader.h"
#include "wedding/records.h"

namespace vellano::ai::assistant {

enum class ReportFormat { Pdf, Excel };

struct PlannedTool {
  std::string name;
  std::string arguments;  // one JSON object
};

inline constexpr const char* kNotConfiguredText =
    "AI yapılandırılmamış. Ayarlar → Entegrasyonlar bölümünden Groq/Gemini API anahtarı veya Dahil AI seçin.";
inline constexpr const char* kReportsFolderName = "Vellano Raporlar";
inline constexpr std::size_t kDataLimitChars = 3500;

// The markers the report tools produced in one call (empty when none).
struct Markers {
  std::string pdf;
  std::string excel;
};

// The result of running a plan: the data text and the report tools' markers, and of the
// tools the local replies read, the first output of each.
struct PlanResult {
  std::string data;
  Markers markers;
  std::optional<tools::Dashboard> dashboard;
  std::optional<tools::RecentActivity> activity;
  std::optional<tools::ReportMade> report;
};

// The whole answer. Throws support::Error: kNotConfiguredText, "Mesaj boş olamaz",
// "Sohbet bulunamadı" for a given thread id that names no thread (checked before any
// tool or request), the thread errors, or the model's error (nothing stored then).
std::string ask_studio_assistant(const client::Client& ai, db::DbMutex& db, const tunnel::StatusReader& link,
                                 const std::string& message, const std::optional<std::string>& thread_id);

// Router (pure).
std::vector<ReportFormat> wanted_report_formats(std::string_view message,
                                                const std::vector<memory::AssistantChatMessage>& history);
bool wants_activity_summary(std::string_view message);
// The largest whole number 1–24 that stands (not after another digit) before " aylık" or
// " ay"; else 12 for "yıllık"; else none.
std::optional<std::uint32_t> parse_report_months_from_text(std::string_view text);
std::uint32_t report_months(std::string_view message, const std::vector<memory::AssistantChatMessage>& history,
                            std::uint32_t fallback);
std::vector<PlannedTool> report_plan(std::string_view message, const std::vector<memory::AssistantChatMessage>& history,
                                     const std::vector<ReportFormat>& formats);
std::vector<PlannedTool> keyword_plan(std::string_view message);
std::vector<PlannedTool> fixed_plan();
// The report tool of a format for `months`.
PlannedTool report_tool(ReportFormat format, std::uint32_t months);

// Tools. Throws the tool's error; an unknown name answers "Bilinmeyen araç: {}".
std::string execute_tool(db::DbMutex& db, const tunnel::StatusReader& link, const PlannedTool& tool);
// Runs the tools in order, dropping failures; the report tools' markers are kept.
PlanResult run_plan(db::DbMutex& db, const tunnel::StatusReader& link, const std::vector<PlannedTool>& plan);

std::string couple_label(const std::optional<std::string>& bride, const std::optional<std::string>& groom);
std::string format_wedding_detail(const wedding::Wedding& w);
// An activity line of the tool text as the summary shows it; `preset` (the raw workspace
// preset) names the contact file in its event's label.
std::string humanize_activity_line(std::string_view line, std::string_view preset);
std::optional<std::string> extract_tool_block(std::string_view data, std::string_view tool);
std::optional<std::string> parse_stat_line(std::string_view block, std::string_view label);

// Replies.
std::string photographer_display_name(db::DbMutex& db);
std::optional<std::string> extract_file_marker(std::string_view text, std::string_view kind);
// The report reply, from the plan's first report (period and counts) and its markers;
// none without a marker.
std::optional<std::string> try_local_report_reply(const std::string& name, const PlanResult& result,
                                                  const std::vector<ReportFormat>& formats);
// The same for a data text whose report block is read for the period and counts.
std::optional<std::string> try_local_report_reply(const std::string& name, const std::string& data,
                                                  const std::vector<ReportFormat>& formats, const Markers& markers);
// The reply when the model cannot be asked: the report reply, else the data text's first
// lines.
std::string fallback_local_reply(const std::string& name, const PlanResult& result);
std::string fallback_local_reply(const std::string& name, const std::string& data, const Markers& markers);
// The activity summary in the words of `preset` (the raw workspace preset).
std::optional<std::string> activity_summary(const std::string& name, std::string_view preset, const PlanResult& result,
                                            std::string_view message,
                                            const std::vector<memory::AssistantChatMessage>& history);
// Drops the lines that promise sending or later delivery; trimmed.
std::string filter_reply(std::string_view content);
// Removes every marker text that is not one of `markers`, also those that a removal
// forms from the text around it: the result holds no other marker.
std::string keep_only_markers(std::string reply, const Markers& markers);
std::string system_prompt(const std::string& name, std::string_view preset);
// The messages of the model request.
nlohmann::json model_messages(const std::string& name, std::string_view preset, const std::string& message,
                              const std::vector<memory::AssistantChatMessage>& history, const std::string& data);
std::string model_for(const settings::AppSettings& settings);

// Stores the exchange (one transaction, then the memory); a storing error is logged and
// the reply is still returned.
std::string finish_reply(db::DbMutex& db, const std::string& thread_id, const std::string& message,
                         const std::string& reply);

}  // namespace vellano::ai::assistant
