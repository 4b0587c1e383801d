/*
 * Runs the tools that a plan names and writes their results as Turkish data text. tools::run picks
 * a handler by name and returns a structured Output, and tools::render later picks the render_one
 * overload for its type. Arguments arrive as JSON text: bad ones throw in the search, detail and
 * status tools, while the report tools fall back to four months. Some rendered lines are read back
 * elsewhere, by summary_of_text, humanize_activity_line and extract_file_marker, so their wording
 * must change together with those readers.
 */
#include "ai/assistant_tools.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ai/assistant.h"
#include "ai/assistant_text.h"
#include "dashboard/figures.h"
#include "support/error.h"
#include "wedding/records.h"
#include "wedding/repository.h"
#include "wedding/search.h"

namespace vellano::ai::assistant {

namespace {

using Json = nlohmann::json;
using text::trimmed;

// Throws for text that is not JSON as well as for JSON that is not an object, so callers can look
// up members directly.
Json read_args(const std::string& text) {
  Json v = Json::parse(text);
  if (!v.is_object()) throw support::Error("Araç argümanları bir nesne olmalı");
  return v;
}

// A member of another type gives the same error as a missing one. An empty string is accepted.
std::string required_text(const std::string& args, const char* member) {
  const Json v = read_args(args);
  auto it = v.find(member);
  if (it == v.end() || !it->is_string()) throw support::Error(fmt::format("Araç argümanı eksik: {}", member));
  return it->get<std::string>();
}

// Never throws: unreadable arguments, a missing member, a negative number, a fraction or a quoted
// "6" all give 4, so a report is still made.
std::uint32_t months_arg(const std::string& args) {
  try {
    const Json v = read_args(args);
    auto it = v.find("months");
    // The upper bound is checked at 64 bits before narrowing; otherwise 4294967296 would turn into
    // 0.
    if (it != v.end() && it->is_number_unsigned() && it->get<std::uint64_t>() <= 0xFFFFFFFFu) {
      return static_cast<std::uint32_t>(it->get<std::uint64_t>());
    }
  } catch (const std::exception&) {
  }
  return 4;
}

std::int64_t count_or_zero(const std::optional<std::int64_t>& v) { return v.value_or(0); }

std::vector<wedding::Wedding> all_jobs(db::DbMutex& db, const std::optional<std::string>& status) {
  // The lock lasts only for this read. The jobs are returned by value, so callers search and cut
  // them after it is released.
  auto g = db.lock();
  return wedding::repository::list_weddings(g.conn(), status);
}

tools::Dashboard dashboard(const tools::Sources& s) {
  const auto stats = dashboard::fetch_dashboard_stats(s.db);
  tools::Dashboard d;
  d.pending_messages = stats.pending_messages;
  d.ready_weddings = stats.ready_weddings;
  d.delivered_today = stats.delivered_today;
  d.delivered_today_labels = stats.delivered_today_labels;
  d.total_size_gb = stats.total_size_gb;
  // The status callback may be unset; a default status then stands in for it.
  d.tunnel = s.tunnel_status ? s.tunnel_status() : tunnel::TunnelStatus{};
  return d;
}

tools::RecentActivity recent_activity(db::DbMutex& db) {
  auto g = db.lock();
  // Entries with the same time are ordered by rowid, so the one with the higher rowid comes first.
  auto st = g->prepare("SELECT event_type, message, created_at FROM activity_log ORDER BY created_at DESC, rowid DESC LIMIT ?1");
  st.bind(1, 8);
  tools::RecentActivity out;
  while (st.step()) {
    // Only reading the columns is guarded; an error from stepping the query still reaches the
    // caller. A skipped entry is not replaced, so fewer than eight can come back.
    try {
      out.entries.push_back({st.text(0), st.text(1), st.text(2)});
    } catch (const std::exception&) {
      // An entry that cannot be read is left out.
    }
  }
  return out;
}

tools::RecentDeliveries recent_deliveries(db::DbMutex& db) {
  auto g = db.lock();
  // An unfinished delivery has no completion time and is sorted by its creation time instead. The
  // inner join leaves out deliveries whose wedding row is gone. The reads below use column
  // positions, so they must follow the order of this list.
  auto st = g->prepare(
      "SELECT d.status, d.completed_at, d.download_count, w.venue, w.date FROM deliveries d "
      "JOIN weddings w ON w.id = d.wedding_id ORDER BY COALESCE(d.completed_at, d.created_at) DESC LIMIT ?1");
  st.bind(1, 8);
  tools::RecentDeliveries out;
  while (st.step()) {
    try {
      tools::DeliveryLine line;
      line.venue = st.text(3);
      line.date = st.text(4);
      line.completed_at = st.opt_text(1);
      line.status = st.text(0);
      line.download_count = st.opt_int64(2).value_or(0);
      out.lines.push_back(std::move(line));
    } catch (const std::exception&) {
      // A delivery that cannot be read is left out.
    }
  }
  return out;
}

tools::JobMatches search(db::DbMutex& db, const std::string& args) {
  // Read before the jobs are loaded, so a bad argument fails without touching the database.
  const std::string query = required_text(args, "query");
  const auto jobs = all_jobs(db, std::nullopt);
  const auto results = wedding::search::search_jobs_from_message(jobs, wedding::search::searched_part(query));
  tools::JobMatches out;
  // Keeps the first eight results in the order the search returns them.
  for (std::size_t i = 0; i < results.size() && i < 8; ++i) out.jobs.push_back(results[i].wedding);
  return out;
}

// Tries the text as an id first and then as search words, and takes the first result. No match
// gives an empty JobDetail, which is rendered as not found.
tools::JobDetail detail(db::DbMutex& db, const std::string& args) {
  const std::string query = required_text(args, "query");
  std::vector<wedding::Wedding> jobs;
  {
    auto g = db.lock();
    try {
      return {wedding::repository::get_wedding(g.conn(), trimmed(query))};
    } catch (const std::exception&) {
      // Not an id: the same text is searched as words.
    }
    // Reads through the guard already held, since all_jobs would take the lock itself. The block
    // then ends, so the search runs without the lock.
    jobs = wedding::repository::list_weddings(g.conn(), std::nullopt);
  }
  const auto results = wedding::search::search_jobs_from_message(jobs, wedding::search::searched_part(query));
  if (results.empty()) return {};
  return {results.front().wedding};
}

tools::JobsByStatus by_status(db::DbMutex& db, const std::string& args) {
  const std::string status = required_text(args, "status");
  // "all" is a word of the tool's arguments, not a stored status, so it becomes an absent filter.
  auto jobs = all_jobs(db, status == "all" ? std::nullopt : std::optional(status));
  tools::JobsByStatus out;
  // Taken before the list is cut, so 40 jobs are reported as 40 while only 15 are listed.
  out.total = jobs.size();
  if (jobs.size() > 15) jobs.resize(15);
  out.first = std::move(jobs);
  return out;
}

std::string render_one(const tools::Dashboard& d) {
  // The address is shown only when the tunnel is ready; otherwise its message gives the state.
  const std::string link = d.tunnel.ready ? fmt::format("Müşteri linki: aktif ({})", d.tunnel.url.value_or(""))
                                          : fmt::format("Müşteri linki: kapalı ({})", d.tunnel.message);
  std::string labels;
  for (const auto& l : d.delivered_today_labels) labels += (labels.empty() ? "" : ", ") + l;
  if (labels.empty()) labels = "—";
  return fmt::format(
      "Bekleyen müşteri mesajı: {}\nTeslime hazır düğün: {}\nBugün tamamlanan teslimat: {}\nBugün teslim edilenler: "
      "{}\nToplam depolama: {:.2f} GB\n{}",
      d.pending_messages, d.ready_weddings, d.delivered_today, labels, d.total_size_gb, link);
}

std::string render_one(const tools::RecentActivity& a) {
  if (a.entries.empty()) return "Aktivite kaydı yok.";
  std::vector<std::string> lines;
  // humanize_activity_line relies on this form: the code in square brackets first and the time in
  // the last round brackets.
  for (const auto& e : a.entries) lines.push_back(fmt::format("• [{}] {} ({})", e.event_type, e.message, e.created_at));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string render_one(const tools::RecentDeliveries& d) {
  if (d.lines.empty()) return "Henüz teslimat kaydı yok.";
  std::vector<std::string> lines;
  for (const auto& l : d.lines) {
    lines.push_back(fmt::format("• {} | {} | {} | durum: {} | indirme: {}", l.venue, l.date,
                                l.completed_at.value_or("—"), l.status, l.download_count));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string render_one(const tools::JobMatches& m) {
  if (m.jobs.empty()) return "Eşleşen düğün bulunamadı.";
  std::vector<std::string> lines;
  for (const auto& w : m.jobs) {
    // The id is printed because get_wedding_detail tries its query as an id first.
    lines.push_back(fmt::format("• {} | {} | {} | {} foto | durum: {} | id: {}", w.venue, w.date,
                                couple_label(w.bride_name, w.groom_name), count_or_zero(w.photo_count), w.status, w.id));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string render_one(const tools::JobDetail& d) {
  if (!d.job) return "Düğün bulunamadı.";
  return format_wedding_detail(*d.job);
}

std::string render_one(const tools::JobsByStatus& j) {
  if (j.total == 0) return "Bu filtrede düğün kaydı yok.";
  std::vector<std::string> lines;
  for (const auto& w : j.first) {
    lines.push_back(fmt::format("• {} | {} | {} | {} foto | {}", w.venue, w.date, couple_label(w.bride_name, w.groom_name),
                                count_or_zero(w.photo_count), w.status));
  }
  return fmt::format("Toplam {} düğün (ilk 15):\n{}", j.total, fmt::join(lines, "\n"));
}

// summary_of_text reads the period and counts lines by their beginnings, and the period must also
// end in " ay". The marker goes last, on a line of its own.
std::string render_one(const tools::ReportMade& r) {
  return fmt::format("{} rapor oluşturuldu.\nDönem: son {} ay\nDüğün: {} | Teslimat: {}\n{}", r.pdf ? "PDF" : "Excel",
                     r.months, r.wedding_count, r.delivery_count, tools::marker(r));
}

std::string render_one(const tools::UnknownTool& u) { return fmt::format("Bilinmeyen araç: {}", u.name); }

}  // namespace

namespace tools {

// An unknown name is an ordinary result, so it is rendered as text for the model to see.
// Exceptions from the handlers are not caught here and reach the caller.
Output run(const Sources& s, const std::string& n, const std::string& arguments) {
  if (n == "search_weddings") return search(s.db, arguments);
  if (n == "get_wedding_detail") return detail(s.db, arguments);
  if (n == "get_dashboard_stats") return dashboard(s);
  if (n == "get_recent_activity") return recent_activity(s.db);
  if (n == "list_recent_deliveries") return recent_deliveries(s.db);
  if (n == "list_weddings_by_status") return by_status(s.db, arguments);
  if (n == "generate_studio_report_pdf" || n == "generate_studio_report_excel") {
    const bool pdf = n == "generate_studio_report_pdf";
    const std::uint32_t months = months_arg(arguments);
    ReportMade r = s.write_report(pdf, months);
    // Set after the report is written, overriding what the callback filled in, so the marker's
    // kind and the stated period match the request.
    r.pdf = pdf;
    r.months = months;
    return r;
  }
  return UnknownTool{n};
}

std::string render(const Output& output) {
  // The overload is chosen at compile time, so a type added to Output without its own render_one
  // does not build.
  return std::visit([](const auto& o) { return render_one(o); }, output);
}

// keep_only_markers compares whole markers byte for byte, so any change to this form must be made
// where markers are searched as well.
std::string marker(const ReportMade& report) {
  return fmt::format("[[{}:{}]]", report.pdf ? "PDF" : "EXCEL", report.path);
}

}  // namespace tools

// Only absent names are left out; a name that is present but empty is still printed. With neither
// name the result is a dash.
std::string couple_label(const std::optional<std::string>& bride, const std::optional<std::string>& groom) {
  if (bride && groom) return fmt::format("{} & {}", *bride, *groom);
  if (bride) return *bride;
  if (groom) return *groom;
  return "—";
}

// Missing counts and sizes appear as 0 and a missing hall as a dash, so each line stays in place.
// The size is given in plain bytes, unlike the dashboard's GB.
std::string format_wedding_detail(const wedding::Wedding& w) {
  return fmt::format(
      "Mekan: {}\nTarih: {}\nÇift: {}\nSalon: {}\nDurum: {}\nE-posta: {}\nTel: {}\nFoto: {} | Video: {}\nBoyut: {} "
      "bayt\nID: {}",
      w.venue, w.date, couple_label(w.bride_name, w.groom_name), w.hall.value_or("—"), w.status, w.email_primary,
      w.phone_primary, count_or_zero(w.photo_count), count_or_zero(w.video_count), count_or_zero(w.total_size_bytes),
      w.id);
}

}  // namespace vellano::ai::assistant
