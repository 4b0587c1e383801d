// The replies the assistant writes itself, without the model: the report reply, the
// activity summary and the reply when the provider's rate limit is hit; and the filters
// every reply passes.
#include <array>

#include <fmt/format.h>

#include "ai/assistant.h"
#include "ai/assistant_text.h"
#include "branding/presets.h"
#include "turkish/text.h"

namespace vellano::ai::assistant {

namespace {

using text::has;
using text::has_format;
using text::lines_of;
using text::lower;
using text::trimmed;

std::string join_paragraphs(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, "\n\n")); }

// Expects at least one marker: with both empty, the sentence would ask for buttons without naming
// one, so activity_summary calls this only after checking. Each marker goes into a paragraph of
// its own after the text, the PDF one first.
std::string period_report_paragraph(const Markers& m) {
  std::string s = "Detaylı raporunuz hazır.";
  if (!m.pdf.empty()) s += " «PDF raporu aç»";
  if (!m.pdf.empty() && !m.excel.empty()) s += " ve";
  if (!m.excel.empty()) s += " «Excel dosyasını aç»";
  s += fmt::format(" butonlarını kullanın; dosyalar İndirilenler/{} klasöründe.", kReportsFolderName);
  if (!m.pdf.empty()) s += "\n\n" + m.pdf;
  if (!m.excel.empty()) s += "\n\n" + m.excel;
  return s;
}

// What the report reply tells of the report: its period in months and its counts line.
struct ReportSummary {
  // Kept as text because summary_of_text copies the period out of a line unparsed. The default is
  // the same four months that report_plan and months_arg fall back to.
  std::string period = "4";
  std::string counts = "Düğün: — | Teslimat: —";
};

// Takes the figures straight from the structured result. Without a report the defaults stay, so
// the reply still has a period and a dashed counts line.
ReportSummary summary_of(const std::optional<tools::ReportMade>& report) {
  ReportSummary s;
  if (report) {
    s.period = std::to_string(report->months);
    s.counts = fmt::format("Düğün: {} | Teslimat: {}", report->wedding_count, report->delivery_count);
  }
  return s;
}

// The same read from a data text: its first period line and its first counts line.
ReportSummary summary_of_text(const std::string& data) {
  ReportSummary s;
  bool period_seen = false, counts_seen = false;
  for (auto line : lines_of(data)) {
    if (!period_seen && line.rfind("Dönem: son ", 0) == 0) {
      // Set before the ending is checked, so the first period line decides even when it is
      // malformed; the default period then stays and later lines are ignored.
      period_seen = true;
      const std::size_t prefix = std::string_view("Dönem: son ").size();
      // Sizes are in bytes: the prefix takes 12, as ö is two bytes, and " ay" takes 3. The minimum
      // of 15 keeps the two from sharing a space, as they would in "Dönem: son ay" (14 bytes).
      // "Dönem: son 6 ay" gives "6".
      if (line.size() >= 15 && line.size() >= prefix + 3 && line.substr(line.size() - 3) == " ay") {
        s.period = std::string(line.substr(prefix, line.size() - 3 - prefix));
      }
    }
    // Matches the counts line that render_one writes for a report and keeps it whole, for example
    // "Düğün: 3 | Teslimat: 2", so both summaries reach report_reply in the same form.
    if (!counts_seen && line.rfind("Düğün: ", 0) == 0) {
      counts_seen = true;
      s.counts = std::string(line);
    }
  }
  return s;
}

// Builds the reply from the files that exist, not from the formats asked for: the markers decide
// which buttons and markers appear, and the formats only shape the status wording. Returns nothing
// when neither file exists, which lets fallback_local_reply go on to the rate limit text.
std::optional<std::string> report_reply(const std::string& name, const ReportSummary& summary,
                                        const std::vector<ReportFormat>& formats, const Markers& m) {
  const bool pdf = !m.pdf.empty(), excel = !m.excel.empty();
  if (!pdf && !excel) return std::nullopt;
  const bool want_pdf = has_format(formats, ReportFormat::Pdf), want_excel = has_format(formats, ReportFormat::Excel);
  std::string status;
  if (want_pdf && want_excel) {
    // At least one marker exists here, so when it is not both and not the PDF it must be the Excel
    // file; the last case needs no test of its own.
    status = pdf && excel ? "PDF ve Excel olarak hazır"
             : pdf        ? "PDF olarak hazır (Excel oluşturulamadı)"
                          : "Excel olarak hazır (PDF oluşturulamadı)";
  } else if (want_pdf) {
    status = pdf ? "PDF olarak hazır" : "hazır";
  } else {
    // Also reached when the list of formats is empty. Without an Excel marker the PDF must be the
    // file that exists.
    status = excel ? "Excel olarak hazır" : "PDF olarak hazır";
  }
  std::string r = fmt::format("Merhaba {},\n\nSon {} aylık detaylı stüdyo raporunuz {}. Raporda {} kayıt var.\n\n", name,
                              summary.period, status, summary.counts);
  if (pdf) r += "PDF için «PDF raporu aç» butonuna tıklayın.\n";
  if (excel) r += "Excel için «Excel dosyasını aç» butonuna tıklayın.\n";
  r += fmt::format("\nDosyalar İndirilenler/{} klasöründedir.", kReportsFolderName);
  if (pdf) r += "\n\n" + m.pdf;
  if (excel) r += "\n\n" + m.excel;
  return r;
}

// Shows the collected data text itself in place of a model's answer, shortened to its first lines.
std::string rate_limit_reply(const std::string& name, const std::string& data) {
  std::vector<std::string_view> kept;
  for (auto line : lines_of(data)) {
    // The limit counts kept lines, blank ones included. Skipped tool headings do not use it up.
    if (kept.size() == 24) break;
    // Tool headings such as "[list_recent_deliveries]" mean nothing to the reader and are dropped;
    // the dashboard's heading stays. Activity lines begin with a bullet, not a bracket, so they
    // pass this test.
    if (!line.empty() && line[0] == '[' && !has(line, "get_dashboard_stats")) continue;
    kept.push_back(line);
  }
  return fmt::format(
      "Merhaba {},\n\nGroq API dakikalık token limitine takıldık; birkaç saniye sonra tekrar deneyebilirsiniz. Ayarlar → "
      "Entegrasyonlar'dan «Llama 3.1 8B (hızlı)» modelini seçmek de kotayı rahatlatır.\n\nElimdeki veriler:\n{}",
      name, fmt::join(kept, "\n"));
}

// An activity line's parts as the summary shows them.
struct ActivityParts {
  // The code and time are views into the caller's line or entry, which must outlive this struct.
  // The message is an owned string because cleaning produces a new one.
  std::string_view code;
  std::string message;
  std::string_view time;
};

// "• {date}: {label} — {message}", the date as DD.MM.YYYY when the time starts with a
// valid ISO day, the label Turkish for the known event codes. The contact file's event
// names the file the preset writes.
std::string label_of(std::string_view code, std::string_view preset) {
  if (code == "contact_json_saved") return fmt::format("{} kaydedildi", branding::preset_labels(preset).contact_file);
  static const std::pair<const char*, const char*> labels[] = {
      {"delivery_sent", "Teslimat gönderildi"},       {"reminder_sent", "Hatırlatma gönderildi"},
      {"link_refreshed", "İndirme linki yenilendi"},  {"delivery_downloaded", "Müşteri ZIP dosyasını indirdi"},
  };
  // A code missing from the table is shown as it is, so a new event type still gives a readable
  // line.
  std::string label(code);
  for (const auto& [c, l] : labels) {
    if (code == c) label = l;
  }
  return label;
}

// Formats the parts for both activity_summary and humanize_activity_line. For example, code
// "delivery_sent", message "Grand Hotel" and time "2024-05-07 10:00" give "• 07.05.2024: Teslimat
// gönderildi — Grand Hotel".
std::string humanize(const ActivityParts& p, std::string_view preset) {
  const std::string label = label_of(p.code, preset);
  const std::string_view time = p.time;
  std::string_view day = time;
  // Cuts after ten bytes only if the next byte does not continue a UTF-8 character, so no
  // character is split. Otherwise the day stays longer than ten bytes and fails the size test
  // below.
  if (time.size() >= 10 && (time.size() == 10 || (static_cast<unsigned char>(time[10]) & 0xC0) != 0x80)) day = time.substr(0, 10);
  // The raw time is the fallback: anything that does not start with a date in the expected form is
  // shown unchanged.
  std::string date(time);
  if (day.size() == 10 && day[4] == '-' && day[7] == '-') {
    bool digits = true;
    // The hyphens at 4 and 7 are already checked, so these are the eight digit places. They must
    // all be digits before std::stoi runs, since it throws on text without a number.
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) digits = digits && day[i] >= '0' && day[i] <= '9';
    const int m = digits ? std::stoi(std::string(day.substr(5, 2))) : 0;
    const int d = digits ? std::stoi(std::string(day.substr(8, 2))) : 0;
    if (digits && m >= 1 && m <= 12 && d >= 1 && d <= 31) {
      date = fmt::format("{}.{}.{}", day.substr(8, 2), day.substr(5, 2), day.substr(0, 4));
    }
  }
  // An empty message leaves out the dash as well, so the line does not end in a dangling
  // separator.
  if (p.message.empty()) return fmt::format("• {}: {}", date, label);
  return fmt::format("• {}: {} — {}", date, label, p.message);
}

// A message as the line form leaves it: trimmed, without leading bars and spaces.
std::string cleaned_message(std::string_view m) {
  // Trimming comes first so that a bar behind other white space is reached, and again at the end
  // because removing bars can uncover more of it. "| | Grand Hotel" becomes "Grand Hotel".
  m = turkish::trim_unicode_space(m);
  while (!m.empty() && (m.front() == '|' || m.front() == ' ')) m.remove_prefix(1);
  return trimmed(m);
}

// A time as the line form leaves it: without closing brackets at its end, trimmed.
std::string_view cleaned_time(std::string_view t) {
  while (!t.empty() && t.back() == ')') t.remove_suffix(1);
  return turkish::trim_unicode_space(t);
}

// Formats a structured entry without going through text. It cleans the message and time in the way
// the line form does, so that both paths show an entry alike.
std::string humanize_entry(const tools::ActivityEntry& e, std::string_view preset) {
  return humanize({e.event_type, cleaned_message(e.message), cleaned_time(e.created_at)}, preset);
}

}  // namespace

// Undoes the form that render_one gives an activity entry, "• [code] message (time)", and formats
// the parts again. A line that lacks some of these parts is still returned as a bullet, never
// rejected.
std::string humanize_activity_line(std::string_view line, std::string_view preset) {
  std::string_view s = turkish::trim_unicode_space(line);
  while (s.rfind("•", 0) == 0) s.remove_prefix(std::string_view("•").size());
  // Trimmed again because a space usually follows the bullet, and the bracket must be the first
  // byte for the test below.
  s = turkish::trim_unicode_space(s);
  const std::size_t close = s.find(']');
  // Without a bracketed code there is nothing to translate, so the text gets one bullet back,
  // whatever number it had.
  if (s.empty() || s[0] != '[' || close == std::string_view::npos) return fmt::format("• {}", s);
  const std::string_view code = s.substr(1, close - 1);
  std::string_view rest = turkish::trim_unicode_space(s.substr(close + 1));
  while (!rest.empty() && (rest.front() == '|' || rest.front() == ' ')) rest.remove_prefix(1);
  // The last opening bracket starts the time, so brackets inside the message survive: in "Grand
  // Hotel (salon 2) (2024-05-07)" the message keeps "(salon 2)".
  const std::size_t open = rest.rfind('(');
  if (open == std::string_view::npos) return fmt::format("• {} — {}", label_of(code, preset), rest);
  return humanize({code, trimmed(rest.substr(0, open)), cleaned_time(rest.substr(open + 1))}, preset);
}

// Returns the text under a "[name]" heading, up to the next blank line followed by an opening
// bracket or to the end of the data. A single line break before a bracket does not end the block.
// A block with no text counts as absent.
std::optional<std::string> extract_tool_block(std::string_view data, std::string_view name) {
  const std::string tag = fmt::format("[{}]", name);
  std::size_t at = data.find(tag);
  if (at == std::string_view::npos) return std::nullopt;
  at += tag.size();
  while (at < data.size() && (data[at] == '\n' || data[at] == '\r')) ++at;
  const std::size_t end = data.find("\n\n[", at);
  const std::string block = trimmed(data.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
  if (block.empty()) return std::nullopt;
  return block;
}

// Returns the rest of the first line that starts with the label. With "Teslime hazır düğün:" the
// line "Teslime hazır düğün: 3" gives "3". A label with nothing after it gives an empty string,
// not nullopt.
std::optional<std::string> parse_stat_line(std::string_view block, std::string_view label) {
  for (auto line : lines_of(block)) {
    if (line.rfind(label, 0) == 0) return trimmed(line.substr(label.size()));
  }
  return std::nullopt;
}

// Returns the first marker of the kind with its brackets, as in "[[PDF:a.pdf]]", because
// keep_only_markers compares whole markers. An opening without a closing pair gives nothing.
std::optional<std::string> extract_file_marker(std::string_view text, std::string_view kind) {
  const std::string open = fmt::format("[[{}:", kind);
  const std::size_t at = text.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t end = text.find("]]", at);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(at, end + 2 - at));
}

std::optional<std::string> try_local_report_reply(const std::string& name, const std::string& data,
                                                  const std::vector<ReportFormat>& formats, const Markers& m) {
  return report_reply(name, summary_of_text(data), formats, m);
}

std::optional<std::string> try_local_report_reply(const std::string& name, const PlanResult& result,
                                                  const std::vector<ReportFormat>& formats) {
  return report_reply(name, summary_of(result.report), formats, result.markers);
}

std::string fallback_local_reply(const std::string& name, const std::string& data, const Markers& m) {
  // Asks for both formats, so if only one file exists the reply also says that the other could not
  // be made.
  if (auto r = try_local_report_reply(name, data, {ReportFormat::Pdf, ReportFormat::Excel}, m)) return *r;
  return rate_limit_reply(name, data);
}

std::string fallback_local_reply(const std::string& name, const PlanResult& result) {
  if (auto r = try_local_report_reply(name, result, {ReportFormat::Pdf, ReportFormat::Excel})) return *r;
  return rate_limit_reply(name, result.data);
}

// Adds a paragraph for each part of the result that is present, so a tool that gave nothing leaves
// no gap. The months in the text come from the question or the history, with one month as the
// fallback.
std::optional<std::string> activity_summary(const std::string& name, std::string_view preset, const PlanResult& result,
                                            std::string_view message,
                                            const std::vector<memory::AssistantChatMessage>& history) {
  const std::uint32_t months = report_months(message, history, 1);
  std::vector<std::string> parts{fmt::format("Merhaba {},", name)};
  if (const auto& d = result.dashboard) {
    const std::string pending_part = d->pending_messages == 0
                                         ? "Bekleyen müşteri mesajınız yok."
                                         : fmt::format("{} bekleyen müşteri mesajınız var.", d->pending_messages);
    parts.push_back(fmt::format("Son {} ay özeti: {} Teslime hazır {} düğün, bugün {} teslimat. Depolama: {:.2f} GB.",
                                months, pending_part, d->ready_weddings, d->delivered_today, d->total_size_gb));
  }
  if (const auto& a = result.activity) {
    std::vector<std::string> bullets;
    for (const auto& e : a->entries) {
      if (bullets.size() < 12) bullets.push_back(humanize_entry(e, preset));
    }
    // An activity result without entries still gets a sentence, unlike a missing result, which
    // adds nothing.
    parts.push_back(bullets.empty() ? std::string("Bu dönemde aktivite kaydı bulunmuyor.")
                                    : fmt::format("Son aktiviteler ({} ay):\n{}", months, fmt::join(bullets, "\n")));
  }
  if (result.markers.pdf.empty() && result.markers.excel.empty()) {
    // No file exists here, so the failure is mentioned only if the question or recent history
    // asked for a report.
    if (!wanted_report_formats(message, history).empty()) {
      parts.push_back(
          "Rapor oluşturulamadı — lütfen «4 aylık detaylı rapor hazırla» veya «Excel ve PDF rapor» yazarak tekrar "
          "deneyin.");
    }
  } else {
    parts.push_back(period_report_paragraph(result.markers));
  }
  // Only the greeting was written, so the caller gets nothing rather than a reply without content.
  if (parts.size() < 2) return std::nullopt;
  return join_paragraphs(parts);
}

// Drops each line that promises to prepare or send something later, since files are made at once
// and nothing is sent. The whole line goes, not just the phrase, and a reply made only of such
// lines comes back empty.
std::string filter_reply(std::string_view content) {
  static const std::array<std::string_view, 13> phrases = {
      "hazırlanıyor", "hazirlaniyor",  "gönderirim",         "gonderirim", "ileteceğim",
      "iletecegim",   "iletmeye hazır", "dakika iç",         "nereye gönder", "e-posta ile gönder",
      "mail ile",     "size göndereceğim", "size ileteceğim",
  };
  std::vector<std::string_view> kept;
  for (auto line : lines_of(content)) {
    // The phrases are in lower case, so a lowered copy is searched while the original line is
    // kept.
    const std::string l = lower(line);
    bool drop = false;
    for (auto p : phrases) drop = drop || has(l, p);
    if (!drop) kept.push_back(line);
  }
  return trimmed(fmt::format("{}", fmt::join(kept, "\n")));
}

// Removes the file markers that differ from the ones really produced, so a path made up by the
// model does not stay in the reply. An empty marker in m matches nothing, as a found one holds at
// least its brackets and kind.
std::string keep_only_markers(std::string reply, const Markers& m) {
  // Removing one marker can join the text around it into another
  // («[[PD[[PDF:x]]F:/etc/passwd]]»), so the passes repeat until one removes nothing. Each
  // pass that goes on removed at least one marker, so this ends.
  for (bool removed = true; removed;) {
    removed = false;
    for (const char* open : {"[[PDF:", "[[EXCEL:"}) {
      std::size_t at = 0;
      while ((at = reply.find(open, at)) != std::string::npos) {
        const std::size_t end = reply.find("]]", at);
        // No closing pair follows this opening, so none follows a later one either, and the search
        // for this kind can stop.
        if (end == std::string::npos) break;
        const std::string marker = reply.substr(at, end + 2 - at);
        if (marker == m.pdf || marker == m.excel) {
          // Steps past a kept marker; without this the same one would be found again forever.
          at = end + 2;
        } else {
          // The position stays, so text that moved into the gap is searched next. An opening
          // formed across the cut starts before this position, and only the next pass finds it.
          reply.erase(at, end + 2 - at);
          removed = true;
        }
      }
    }
  }
  return reply;
}

}  // namespace vellano::ai::assistant
