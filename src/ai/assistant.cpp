#include "ai/assistant.h"

#include <array>

#include <fmt/format.h>

#include "ai/client.h"
#include "branding/presets.h"
#include "dashboard/figures.h"
#include "reports/studio_summary.h"
#include "support/error.h"
#include "support/log.h"
#include "tunnel/manager.h"
#include "turkish/dates.h"
#include "turkish/text.h"
#include "wedding/repository.h"
#include "wedding/search.h"
#include "wedding/settings_store.h"

namespace vellano::ai::assistant {

namespace {

using Json = nlohmann::json;
using History = std::vector<memory::AssistantChatMessage>;

std::string lower(std::string_view s) { return turkish::unicode_lowercase(s); }
bool has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }
bool has_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (has(hay, n)) return true;
  }
  return false;
}
std::string trimmed(std::string_view s) { return std::string(turkish::trim_unicode_space(s)); }

// Lines split at "\n", each without a trailing "\r".
std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

PlannedTool tool(const char* name, const Json& args = Json::object()) { return PlannedTool{name, args.dump()}; }

Json read_args(const std::string& text) {
  Json v = Json::parse(text);
  if (!v.is_object()) throw support::Error("Araç argümanları bir nesne olmalı");
  return v;
}

std::string required_text(const std::string& args, const char* member) {
  const Json v = read_args(args);
  auto it = v.find(member);
  if (it == v.end() || !it->is_string()) throw support::Error(fmt::format("Araç argümanı eksik: {}", member));
  return it->get<std::string>();
}

std::uint32_t months_arg(const std::string& args) {
  try {
    const Json v = read_args(args);
    auto it = v.find("months");
    if (it != v.end() && it->is_number_unsigned() && it->get<std::uint64_t>() <= 0xFFFFFFFFu) {
      return static_cast<std::uint32_t>(it->get<std::uint64_t>());
    }
  } catch (const std::exception&) {
  }
  return 4;
}

std::int64_t count_or_zero(const std::optional<std::int64_t>& v) { return v.value_or(0); }

std::string dashboard_text(state::AppState& state) {
  const auto stats = dashboard::fetch_dashboard_stats(*state.db);
  const auto tunnel = state.tunnel ? state.tunnel->status() : tunnel::TunnelStatus{};
  const std::string link = tunnel.ready ? fmt::format("Müşteri linki: aktif ({})", tunnel.url.value_or(""))
                                        : fmt::format("Müşteri linki: kapalı ({})", tunnel.message);
  std::string labels;
  for (const auto& l : stats.delivered_today_labels) labels += (labels.empty() ? "" : ", ") + l;
  if (labels.empty()) labels = "—";
  return fmt::format(
      "Bekleyen müşteri mesajı: {}\nTeslime hazır düğün: {}\nBugün tamamlanan teslimat: {}\nBugün teslim edilenler: "
      "{}\nToplam depolama: {:.2f} GB\n{}",
      stats.pending_messages, stats.ready_weddings, stats.delivered_today, labels, stats.total_size_gb, link);
}

std::string recent_activity(state::AppState& state) {
  auto g = state.db->lock();
  auto st = g->prepare("SELECT event_type, message, created_at FROM activity_log ORDER BY created_at DESC, rowid DESC LIMIT ?1");
  st.bind(1, 8);
  std::vector<std::string> lines;
  while (st.step()) {
    try {
      lines.push_back(fmt::format("• [{}] {} ({})", st.text(0), st.text(1), st.text(2)));
    } catch (const std::exception&) {
    }
  }
  if (lines.empty()) return "Aktivite kaydı yok.";
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string recent_deliveries(state::AppState& state) {
  auto g = state.db->lock();
  auto st = g->prepare(
      "SELECT d.status, d.completed_at, d.download_count, w.venue, w.date FROM deliveries d "
      "JOIN weddings w ON w.id = d.wedding_id ORDER BY COALESCE(d.completed_at, d.created_at) DESC LIMIT ?1");
  st.bind(1, 8);
  std::vector<std::string> lines;
  while (st.step()) {
    try {
      lines.push_back(fmt::format("• {} | {} | {} | durum: {} | indirme: {}", st.text(3), st.text(4),
                                  st.opt_text(1).value_or("—"), st.text(0), st.opt_int64(2).value_or(0)));
    } catch (const std::exception&) {
    }
  }
  if (lines.empty()) return "Henüz teslimat kaydı yok.";
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string search_tool(state::AppState& state, const std::string& args) {
  const std::string query = required_text(args, "query");
  std::vector<db::models::Wedding> jobs;
  {
    auto g = state.db->lock();
    jobs = wedding::repository::list_weddings(g.conn(), std::nullopt);
  }
  const auto results = wedding::search::search_jobs_from_message(jobs, wedding::search::searched_part(query));
  if (results.empty()) return "Eşleşen düğün bulunamadı.";
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < results.size() && i < 8; ++i) {
    const auto& w = results[i].wedding;
    lines.push_back(fmt::format("• {} | {} | {} | {} foto | durum: {} | id: {}", w.venue, w.date,
                                couple_label(w.bride_name, w.groom_name), count_or_zero(w.photo_count), w.status, w.id));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string detail_tool(state::AppState& state, const std::string& args) {
  const std::string query = required_text(args, "query");
  std::vector<db::models::Wedding> jobs;
  {
    auto g = state.db->lock();
    try {
      return format_wedding_detail(wedding::repository::get_wedding(g.conn(), trimmed(query)));
    } catch (const std::exception&) {
      // Not an id: the same text is searched as words.
    }
    jobs = wedding::repository::list_weddings(g.conn(), std::nullopt);
  }
  const auto results = wedding::search::search_jobs_from_message(jobs, wedding::search::searched_part(query));
  if (results.empty()) return "Düğün bulunamadı.";
  return format_wedding_detail(results.front().wedding);
}

std::string by_status_tool(state::AppState& state, const std::string& args) {
  const std::string status = required_text(args, "status");
  std::vector<db::models::Wedding> jobs;
  {
    auto g = state.db->lock();
    jobs = wedding::repository::list_weddings(g.conn(), status == "all" ? std::nullopt : std::optional(status));
  }
  if (jobs.empty()) return "Bu filtrede düğün kaydı yok.";
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < jobs.size() && i < 15; ++i) {
    const auto& w = jobs[i];
    lines.push_back(fmt::format("• {} | {} | {} | {} foto | {}", w.venue, w.date, couple_label(w.bride_name, w.groom_name),
                                count_or_zero(w.photo_count), w.status));
  }
  return fmt::format("Toplam {} düğün (ilk 15):\n{}", jobs.size(), fmt::join(lines, "\n"));
}

// The first occurrence of `needle` in `hay` that no digit precedes.
bool has_number_phrase(std::string_view hay, const std::string& needle) {
  for (std::size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) {
    if (at == 0 || hay[at - 1] < '0' || hay[at - 1] > '9') return true;
  }
  return false;
}

std::string join_paragraphs(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, "\n\n")); }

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

std::string cut_data(const std::string& data) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & 0xC0) != 0x80) {
      if (count == kDataLimitChars) return data.substr(0, i) + "\n\n[Uzun veri listesi kısaltıldı — özeti kullan]";
      ++count;
    }
  }
  return data;
}

bool has_format(const std::vector<ReportFormat>& f, ReportFormat x) {
  return std::find(f.begin(), f.end(), x) != f.end();
}

}  // namespace

std::vector<ReportFormat> wanted_report_formats(std::string_view message, const History& history) {
  const std::string l = lower(message);
  const bool excel = has_any(l, {"excel", "xlsx"});
  const bool pdf = has(l, "pdf");
  if (pdf && excel) return {ReportFormat::Pdf, ReportFormat::Excel};
  if (excel) return {ReportFormat::Excel};
  if (pdf) return {ReportFormat::Pdf};
  bool both = (has(l, "rapor") && has_any(l, {"hazırla", "oluştur", "yap", "detay", "çıkar", "indir", "gönder"})) ||
              (has(l, "raporu") && has(l, "gönder")) || has(l, "detaylı rapor");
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
  return has_any(l, {"son", "geçen"}) && has_any(l, {"ay", "hafta", "gün"});
}

std::optional<std::uint32_t> parse_report_months_from_text(std::string_view text) {
  const std::string l = lower(text);
  for (std::uint32_t n = 24; n >= 1; --n) {
    // "{n} aylık" and "son {n} ay" both contain "{n} ay".
    if (has_number_phrase(l, fmt::format("{} ay", n))) return n;
  }
  if (has(l, "yıllık")) return 12;
  return std::nullopt;
}

std::uint32_t report_months(std::string_view message, const History& history, std::uint32_t fallback) {
  if (auto m = parse_report_months_from_text(message)) return *m;
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (auto m = parse_report_months_from_text(it->content)) return *m;
  }
  return fallback;
}

std::vector<PlannedTool> report_plan(std::string_view message, const History& history,
                                     const std::vector<ReportFormat>& formats) {
  const Json months{{"months", report_months(message, history, 4)}};
  std::vector<PlannedTool> plan{tool("get_dashboard_stats"), tool("get_recent_activity")};
  if (has_format(formats, ReportFormat::Pdf)) plan.push_back(tool("generate_studio_report_pdf", months));
  if (has_format(formats, ReportFormat::Excel)) plan.push_back(tool("generate_studio_report_excel", months));
  return plan;
}

std::vector<PlannedTool> keyword_plan(std::string_view message) {
  const std::string l = lower(message);
  std::vector<PlannedTool> plan{tool("get_dashboard_stats")};
  if (has(l, "hazır") || (has(l, "teslim") && has(l, "düğün"))) plan.push_back(tool("list_weddings_by_status", {{"status", "ready"}}));
  const bool jobs = has_any(l, {"düğün", "mekan", "ara"});
  if (jobs && l.size() > 4) {
    std::string q = trimmed(message);
    for (char& c : q) {
      if (c == '"') c = '\'';
    }
    plan.push_back(tool("search_weddings", {{"query", q}}));
  }
  if (jobs) plan.push_back(tool("list_weddings_by_status", {{"status", "all"}}));
  if (has_any(l, {"teslimat", "teslim"})) plan.push_back(tool("list_recent_deliveries"));
  if (wants_activity_summary(message) || has_any(l, {"aktivite", "son"})) plan.push_back(tool("get_recent_activity"));
  return plan;
}

std::vector<PlannedTool> fixed_plan() {
  return {tool("get_dashboard_stats"), tool("list_weddings_by_status", {{"status", "ready"}}),
          tool("list_weddings_by_status", {{"status", "all"}}), tool("list_recent_deliveries")};
}

std::string execute_tool(state::AppState& state, const PlannedTool& t) {
  const std::string& n = t.name;
  if (n == "search_weddings") return search_tool(state, t.arguments);
  if (n == "get_wedding_detail") return detail_tool(state, t.arguments);
  if (n == "get_dashboard_stats") return dashboard_text(state);
  if (n == "get_recent_activity") return recent_activity(state);
  if (n == "list_recent_deliveries") return recent_deliveries(state);
  if (n == "list_weddings_by_status") return by_status_tool(state, t.arguments);
  if (n == "generate_studio_report_pdf" || n == "generate_studio_report_excel") {
    const bool pdf = n == "generate_studio_report_pdf";
    const std::uint32_t months = months_arg(t.arguments);
    const auto r = pdf ? reports::pdf::generate_studio_summary_pdf(state, months)
                       : reports::generate_studio_summary_xlsx(state, months);
    return fmt::format("{} rapor oluşturuldu.\nDönem: son {} ay\nDüğün: {} | Teslimat: {}\n[[{}:{}]]",
                       pdf ? "PDF" : "Excel", months, r.wedding_count, r.delivery_count, pdf ? "PDF" : "EXCEL", r.path);
  }
  return fmt::format("Bilinmeyen araç: {}", n);
}

PlanResult run_plan(state::AppState& state, const std::vector<PlannedTool>& plan) {
  PlanResult r;
  std::vector<std::string> blocks;
  for (const auto& t : plan) {
    try {
      const std::string out = execute_tool(state, t);
      // A report tool's own marker is the one file this call made.
      if (t.name == "generate_studio_report_pdf") r.markers.pdf = extract_file_marker(out, "PDF").value_or("");
      if (t.name == "generate_studio_report_excel") r.markers.excel = extract_file_marker(out, "EXCEL").value_or("");
      blocks.push_back(fmt::format("[{}]\n{}", t.name, out));
    } catch (const std::exception&) {
      // A failed tool leaves no block.
    }
  }
  r.data = join_paragraphs(blocks);
  return r;
}

std::string couple_label(const std::optional<std::string>& bride, const std::optional<std::string>& groom) {
  if (bride && groom) return fmt::format("{} & {}", *bride, *groom);
  if (bride) return *bride;
  if (groom) return *groom;
  return "—";
}

std::string format_wedding_detail(const db::models::Wedding& w) {
  return fmt::format(
      "Mekan: {}\nTarih: {}\nÇift: {}\nSalon: {}\nDurum: {}\nE-posta: {}\nTel: {}\nFoto: {} | Video: {}\nBoyut: {} "
      "bayt\nID: {}",
      w.venue, w.date, couple_label(w.bride_name, w.groom_name), w.hall.value_or("—"), w.status, w.email_primary,
      w.phone_primary, count_or_zero(w.photo_count), count_or_zero(w.video_count), count_or_zero(w.total_size_bytes),
      w.id);
}

std::string humanize_activity_line(std::string_view line) {
  std::string_view s = turkish::trim_unicode_space(line);
  while (s.rfind("•", 0) == 0) s.remove_prefix(std::string_view("•").size());
  s = turkish::trim_unicode_space(s);
  const std::size_t close = s.find(']');
  if (s.empty() || s[0] != '[' || close == std::string_view::npos) return fmt::format("• {}", s);
  const std::string code(s.substr(1, close - 1));
  static const std::pair<const char*, const char*> labels[] = {
      {"delivery_sent", "Teslimat gönderildi"},       {"reminder_sent", "Hatırlatma gönderildi"},
      {"link_refreshed", "İndirme linki yenilendi"},  {"contact_json_saved", "contact.json kaydedildi"},
      {"delivery_downloaded", "Müşteri ZIP dosyasını indirdi"},
  };
  std::string label = code;
  for (const auto& [c, l] : labels) {
    if (code == c) label = l;
  }
  std::string_view rest = turkish::trim_unicode_space(s.substr(close + 1));
  while (!rest.empty() && (rest.front() == '|' || rest.front() == ' ')) rest.remove_prefix(1);
  const std::size_t open = rest.rfind('(');
  if (open == std::string_view::npos) return fmt::format("• {} — {}", label, rest);
  const std::string msg = trimmed(rest.substr(0, open));
  std::string_view time = rest.substr(open + 1);
  while (!time.empty() && time.back() == ')') time.remove_suffix(1);
  time = turkish::trim_unicode_space(time);
  std::string_view day = time;
  if (time.size() >= 10 && (time.size() == 10 || (static_cast<unsigned char>(time[10]) & 0xC0) != 0x80)) day = time.substr(0, 10);
  std::string date(time);
  if (day.size() == 10 && day[4] == '-' && day[7] == '-') {
    bool digits = true;
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) digits = digits && day[i] >= '0' && day[i] <= '9';
    const int m = digits ? std::stoi(std::string(day.substr(5, 2))) : 0;
    const int d = digits ? std::stoi(std::string(day.substr(8, 2))) : 0;
    if (digits && m >= 1 && m <= 12 && d >= 1 && d <= 31) {
      date = fmt::format("{}.{}.{}", day.substr(8, 2), day.substr(5, 2), day.substr(0, 4));
    }
  }
  if (msg.empty()) return fmt::format("• {}: {}", date, label);
  return fmt::format("• {}: {} — {}", date, label, msg);
}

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

std::optional<std::string> parse_stat_line(std::string_view block, std::string_view label) {
  for (auto line : lines_of(block)) {
    if (line.rfind(label, 0) == 0) return trimmed(line.substr(label.size()));
  }
  return std::nullopt;
}

std::string photographer_display_name(state::AppState& state) {
  std::string name;
  {
    auto g = state.db->lock();
    name = wedding::repository::get_setting(g.conn(), "photographer_name").value_or("");
  }
  name = trimmed(name);
  return name.empty() ? "Fotoğrafçı" : name;
}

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
  const bool pdf = !m.pdf.empty(), excel = !m.excel.empty();
  if (!pdf && !excel) return std::nullopt;
  std::string period = "4";
  std::string counts = "Düğün: — | Teslimat: —";
  bool period_seen = false, counts_seen = false;
  for (auto line : lines_of(data)) {
    if (!period_seen && line.rfind("Dönem: son ", 0) == 0) {
      period_seen = true;
      const std::size_t prefix = std::string_view("Dönem: son ").size();
      if (line.size() >= 15 && line.size() >= prefix + 3 && line.substr(line.size() - 3) == " ay") {
        period = std::string(line.substr(prefix, line.size() - 3 - prefix));
      }
    }
    if (!counts_seen && line.rfind("Düğün: ", 0) == 0) {
      counts_seen = true;
      counts = std::string(line);
    }
  }
  const bool want_pdf = has_format(formats, ReportFormat::Pdf), want_excel = has_format(formats, ReportFormat::Excel);
  std::string status;
  if (want_pdf && want_excel) {
    status = pdf && excel ? "PDF ve Excel olarak hazır"
             : pdf        ? "PDF olarak hazır (Excel oluşturulamadı)"
                          : "Excel olarak hazır (PDF oluşturulamadı)";
  } else if (want_pdf) {
    status = pdf ? "PDF olarak hazır" : "hazır";
  } else {
    status = excel ? "Excel olarak hazır" : "PDF olarak hazır";
  }
  std::string r = fmt::format("Merhaba {},\n\nSon {} aylık detaylı stüdyo raporunuz {}. Raporda {} kayıt var.\n\n", name,
                              period, status, counts);
  if (pdf) r += "PDF için «PDF raporu aç» butonuna tıklayın.\n";
  if (excel) r += "Excel için «Excel dosyasını aç» butonuna tıklayın.\n";
  r += fmt::format("\nDosyalar İndirilenler/{} klasöründedir.", kReportsFolderName);
  if (pdf) r += "\n\n" + m.pdf;
  if (excel) r += "\n\n" + m.excel;
  return r;
}

std::string fallback_local_reply(const std::string& name, const std::string& data, const Markers& m) {
  if (auto r = try_local_report_reply(name, data, {ReportFormat::Pdf, ReportFormat::Excel}, m)) return *r;
  std::vector<std::string_view> kept;
  for (auto line : lines_of(data)) {
    if (kept.size() == 24) break;
    if (!line.empty() && line[0] == '[' && !has(line, "get_dashboard_stats")) continue;
    kept.push_back(line);
  }
  return fmt::format(
      "Merhaba {},\n\nGroq API dakikalık token limitine takıldık; birkaç saniye sonra tekrar deneyebilirsiniz. Ayarlar → "
      "Entegrasyonlar'dan «Llama 3.1 8B (hızlı)» modelini seçmek de kotayı rahatlatır.\n\nElimdeki veriler:\n{}",
      name, fmt::join(kept, "\n"));
}

std::optional<std::string> activity_summary(const std::string& name, const PlanResult& result, std::string_view message,
                                            const History& history) {
  const std::string& data = result.data;
  const std::uint32_t months = report_months(message, history, 1);
  std::vector<std::string> parts{fmt::format("Merhaba {},", name)};
  if (auto block = extract_tool_block(data, "get_dashboard_stats")) {
    const std::string pending = parse_stat_line(*block, "Bekleyen müşteri mesajı:").value_or("0");
    const std::string ready = parse_stat_line(*block, "Teslime hazır düğün:").value_or("0");
    const std::string today = parse_stat_line(*block, "Bugün tamamlanan teslimat:").value_or("0");
    const std::string storage = parse_stat_line(*block, "Toplam depolama:").value_or("0 GB");
    const std::string pending_part =
        pending == "0" ? "Bekleyen müşteri mesajınız yok." : fmt::format("{} bekleyen müşteri mesajınız var.", pending);
    parts.push_back(fmt::format("Son {} ay özeti: {} Teslime hazır {} düğün, bugün {} teslimat. Depolama: {}.", months,
                                pending_part, ready, today, storage));
  }
  if (auto block = extract_tool_block(data, "get_recent_activity")) {
    std::vector<std::string> bullets;
    for (auto line : lines_of(*block)) {
      if (turkish::trim_unicode_space(line).empty()) continue;
      if (turkish::trim_unicode_space(line).rfind("•", 0) != 0) continue;
      if (bullets.size() < 12) bullets.push_back(humanize_activity_line(line));
    }
    parts.push_back(bullets.empty() ? std::string("Bu dönemde aktivite kaydı bulunmuyor.")
                                    : fmt::format("Son aktiviteler ({} ay):\n{}", months, fmt::join(bullets, "\n")));
  }
  if (result.markers.pdf.empty() && result.markers.excel.empty()) {
    if (!wanted_report_formats(message, history).empty()) {
      parts.push_back(
          "Rapor oluşturulamadı — lütfen «4 aylık detaylı rapor hazırla» veya «Excel ve PDF rapor» yazarak tekrar "
          "deneyin.");
    }
  } else {
    parts.push_back(period_report_paragraph(result.markers));
  }
  if (parts.size() < 2) return std::nullopt;
  return join_paragraphs(parts);
}

std::string filter_reply(std::string_view content) {
  static const std::array<std::string_view, 13> phrases = {
      "hazırlanıyor", "hazirlaniyor",  "gönderirim",         "gonderirim", "ileteceğim",
      "iletecegim",   "iletmeye hazır", "dakika iç",         "nereye gönder", "e-posta ile gönder",
      "mail ile",     "size göndereceğim", "size ileteceğim",
  };
  std::vector<std::string_view> kept;
  for (auto line : lines_of(content)) {
    const std::string l = lower(line);
    bool drop = false;
    for (auto p : phrases) drop = drop || has(l, p);
    if (!drop) kept.push_back(line);
  }
  return trimmed(fmt::format("{}", fmt::join(kept, "\n")));
}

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
        if (end == std::string::npos) break;
        const std::string marker = reply.substr(at, end + 2 - at);
        if (marker == m.pdf || marker == m.excel) {
          at = end + 2;
        } else {
          reply.erase(at, end + 2 - at);
          removed = true;
        }
      }
    }
  }
  return reply;
}

std::string system_prompt(const std::string& name, std::string_view preset) {
  const auto labels = branding::preset_labels(preset);
  const std::string product = "Vellano";
  std::vector<std::string> l = {
      fmt::format("Sen {}'in stüdyo asistanısın. Karşındaki kişi {}: {}.", product, labels.business_noun, name),
      "",
      "GÖREV: İşletme sahibinin sorusuna, aşağıdaki GERÇEK sistem verilerine dayanarak güzel, akıcı ve profesyonel bir "
      "Türkçe cevap yaz.",
      "",
      "İSİM KURALI (ÇOK ÖNEMLİ):",
      fmt::format("- Fotoğrafçıya yalnızca «{}» diye hitap et.", name),
      "- Kullanıcının mesajındaki kelimelerden isim türetme (ör. «özlem» ≠ kişi adı).",
      fmt::format("- «Kim?» sorusunda: «Ben {} asistanıyım; siz {} olarak kayıtlısınız» de.", product, name),
      "",
      "ÜSLUP:",
      "- Samimi ama işe yarar; stüdyo sahibiyle konuşur gibi",
      "- Kuru tablo veya ham log yapıştırma — önce özet cümle, gerekirse madde listesi",
      "- Önemli sayıları net söyle (ör: \"Bugün 2 teslimat tamamladınız\")",
      "- Liste kullanacaksan her satır • ile başlasın; lokasyon, tarih, müşteri adı okunaklı olsun",
      "- Teknik ID, internal kod, JSON gösterme",
      fmt::format("- Veri yoksa dürüstçe söyle; \"{} sayfasından ekleyin\" gibi kısa yol göster", labels.plural),
      "- Müşteriye giden OTP veya indirme linki ASLA verme",
      "- 2–5 cümle + gerekirse kısa liste; çok uzatma",
      "- Gereksiz İngilizce kelime kullanma",
      "- Sonunda kısa bir öneri veya sonraki adım ekle (uygunsa)",
      "",
      "PDF / EXCEL KURALI (ÇOK ÖNEMLİ):",
      "- Bu bir masaüstü uygulaması; e-posta veya WhatsApp ile bir şey GÖNDERMEZSİN.",
      "- ASLA deme: \"hazırlanıyor\", \"5 dakika içinde gönderirim\", \"ileteceğim\", \"nereye gönderilsin\".",
      "- Sistem verilerinde [[PDF:...]] varsa PDF dosyası ANINDA oluşmuştur; «PDF raporu aç» butonunu söyle.",
      "- Sistem verilerinde [[EXCEL:...]] varsa Excel dosyası ANINDA oluşmuştur; «Excel dosyasını aç» butonunu söyle.",
      "- Her iki işaret de varsa ikisini de söyle.",
      "- İşaret yoksa o format hakkında hazır/ gönderim iddiasında bulunma.",
      "",
      "ÖRNEK:",
      "Soru: Bugün kaç teslimat yapıldı?",
      "İyi cevap: \"Bugün şu ana kadar 2 teslimat tamamladınız. Grand Hotel ve İncek kayıtlarının dosyaları müşterilere "
      "ulaştı. Bekleyen 1 müşteri mesajınız var — isterseniz Mesajlar sekmesinden bakabilirsiniz.\"",
  };
  return fmt::format("{}", fmt::join(l, "\n"));
}

Json model_messages(const std::string& name, std::string_view preset, const std::string& message,
                    const History& history, const std::string& data) {
  Json msgs = Json::array();
  msgs.push_back(Json{{"content", system_prompt(name, preset)}, {"role", "system"}});
  const std::size_t from = history.size() > 6 ? history.size() - 6 : 0;
  for (std::size_t i = from; i < history.size(); ++i) {
    if (turkish::trim_unicode_space(history[i].content).empty()) continue;
    msgs.push_back(Json{{"content", history[i].content}, {"role", history[i].role == "assistant" ? "assistant" : "user"}});
  }
  msgs.push_back(Json{{"content", fmt::format("Fotoğrafçının sorusu: {}\n\n--- Sistem verileri (buna sadık kal) ---\n{}"
                                              "\n\n---\nYukarıdaki verilere göre güzel bir cevap yaz:",
                                              message, cut_data(data))},
                      {"role", "user"}});
  return msgs;
}

std::string model_for(const mail::smtp::AppSettings& s) {
  if (s.ai_provider == "groq") return "llama-3.1-8b-instant";
  std::string m = trimmed(s.openai_model);
  return m.empty() ? client::default_model_for_provider(s.ai_provider) : m;
}

std::string finish_reply(state::AppState& state, const std::string& thread_id, const std::string& message,
                         const std::string& reply) {
  try {
    memory::store_exchange(*state.db, thread_id, message, reply);
  } catch (const std::exception& e) {
    support::log_line("Asistan sohbeti kaydedilemedi: {}", e.what());
  }
  return reply;
}

std::string ask_studio_assistant(state::AppState& state, const std::string& raw_message,
                                 const std::optional<std::string>& raw_thread) {
  mail::smtp::AppSettings settings;
  {
    auto g = state.db->lock();
    settings = client::load_ai_settings(g.conn());
  }
  if (!client::ai_is_configured(settings)) throw support::Error(kNotConfiguredText);
  const std::string message = trimmed(raw_message);
  if (message.empty()) throw support::Error("Mesaj boş olamaz");

  std::string thread;
  if (raw_thread && !trimmed(*raw_thread).empty()) {
    thread = trimmed(*raw_thread);
    // An unknown thread would lose the exchange unseen: refuse before any work.
    bool exists = false;
    {
      auto g = state.db->lock();
      memory::ensure_tables(g.conn());
      exists = memory::thread_exists(g.conn(), thread);
    }
    if (!exists) throw support::Error(memory::kThreadNotFoundText);
  } else {
    thread = memory::ensure_active_thread(*state.db);
  }
  const History history = memory::load_chat_history(*state.db, thread, memory::kHistoryLimit);
  const auto formats = wanted_report_formats(message, history);
  const bool activity = wants_activity_summary(message);

  PlanResult result;
  if (!formats.empty()) {
    result = run_plan(state, report_plan(message, history, formats));
    const Json months{{"months", report_months(message, history, 4)}};
    auto retry = [&](ReportFormat f, const char* name, const char* kind, std::string& marker) {
      if (!has_format(formats, f) || !marker.empty()) return;
      try {
        const std::string out = execute_tool(state, tool(name, months));
        marker = extract_file_marker(out, kind).value_or("");
        result.data += fmt::format("\n\n[{}]\n{}", name, out);
      } catch (const std::exception&) {
      }
    };
    retry(ReportFormat::Pdf, "generate_studio_report_pdf", "PDF", result.markers.pdf);
    retry(ReportFormat::Excel, "generate_studio_report_excel", "EXCEL", result.markers.excel);
  } else {
    result = run_plan(state, keyword_plan(message));
    if (result.data.empty()) result = run_plan(state, fixed_plan());
  }

  const std::string name = photographer_display_name(state);
  auto done = [&](const std::string& reply) {
    return finish_reply(state, thread, message, keep_only_markers(reply, result.markers));
  };
  if (!formats.empty()) {
    if (auto r = try_local_report_reply(name, result.data, formats, result.markers)) return done(*r);
  }
  if (activity || has(result.data, "get_recent_activity")) {
    if (auto r = activity_summary(name, result, message, history)) return done(*r);
  }

  client::ChatOptions opts;
  opts.model = model_for(settings);
  opts.max_tokens = 700;
  client::ChatResponse resp;
  try {
    resp = client::chat_completion_opts(settings, *state.db,
                                        model_messages(name, settings.workspace_preset, message, history, result.data),
                                        std::nullopt, opts);
  } catch (const std::exception& e) {
    if (client::is_rate_limited(e)) {
      support::log_line("Asistan craft rate limit — yerel cevap kullanılıyor");
      return done(fallback_local_reply(name, result.data, result.markers));
    }
    throw;
  }
  std::string content;
  if (!resp.choices.empty() && resp.choices.front().message.content) content = *resp.choices.front().message.content;
  if (trimmed(content).empty()) throw support::Error("AI yanıtı boş");
  std::string reply = keep_only_markers(filter_reply(content), result.markers);
  reply = trimmed(reply);
  if (reply.empty()) return done(fallback_local_reply(name, result.data, result.markers));
  for (const std::string* m : {&result.markers.pdf, &result.markers.excel}) {
    if (!m->empty() && !has(reply, *m)) reply = fmt::format("{}\n\n{}", reply, *m);
  }
  return done(reply);
}

}  // namespace vellano::ai::assistant
