// Report exports at studio scale: 10,000 jobs and 5,000 audit rows.
//
// Times our jobs workbook beside openpyxl writing the same cells, and our jobs and audit
// PDFs beside reportlab (a LongTable of Paragraphs in the same DejaVu files, page and
// margins), in the same run. Each of our exports runs in a child process, so its peak
// memory (ru_maxrss) is its own. The database mutex is held only while the records are
// read; that time is printed too.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/database.h"
#include "reports/labels.h"
#include "reports/pdf/list_reports.h"
#include "reports/sources.h"
#include "reports/xlsx.h"

namespace fs = std::filesystem;
using namespace vellano;
using Clock = std::chrono::steady_clock;

namespace {

// The audit rows name their jobs by the same index, so each one points at a seeded job only while
// kAudit is no larger than kJobs. The result table in main spells out 10,000 and 5,000 as text, so
// a change here needs the same change there.
constexpr int kJobs = 10000;
constexpr int kAudit = 5000;

void seed(db::Connection& c) {
  // One transaction holds all 15,000 inserts; without it SQLite would commit, and sync, after each
  // row.
  c.exec("BEGIN");
  auto w = c.prepare(
      "INSERT INTO weddings (id, date, time, venue, bride_name, groom_name, email_primary, phone_primary, status, "
      "created_at, updated_at) VALUES (?1, ?2, '18:00', ?3, ?4, ?5, ?6, '+905321112233', ?7, ?8, ?8)");
  const char* statuses[] = {"pending", "indexed", "ready", "delivered"};
  for (int i = 0; i < kJobs; ++i) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // comes before the bind. On the first pass it does nothing.
    w.reset();
    // Days stop at 28, so the date is valid in every month: i = 13 gives 2025-02-14. Month and day
    // repeat together every 84 rows, which leaves 84 distinct dates that many jobs share.
    w.bind_all(fmt::format("job-{:05}", i), fmt::format("2025-{:02}-{:02}", 1 + i % 12, 1 + i % 28),
               fmt::format("Çırağan Sarayı Bahçe Salonu {}", i), fmt::format("Ayşe {}", i),
               fmt::format("Mehmet Öztürk {}", i), fmt::format("musteri{}@example.com", i), std::string(statuses[i % 4]),
               std::string("2025-01-01T10:00:00+00:00"));
    w.run();
  }
  auto a = c.prepare(
      "INSERT INTO audit_log (id, actor, action, wedding_id, resource_id, details, created_at) VALUES (?1, "
      "'photographer', 'wedding.update', ?2, NULL, ?3, ?4)");
  for (int i = 0; i < kAudit; ++i) {
    a.reset();
    // Rows are one second apart, from 00:00:00 to 01:23:19 for i = 4999, so no two share a
    // timestamp.
    a.bind_all(fmt::format("audit-{:05}", i), fmt::format("job-{:05}", i),
               fmt::format("Düğün bilgileri güncellendi: mekan ve saat değişti ({})", i),
               fmt::format("2025-03-01T{:02}:{:02}:{:02}+00:00", (i / 3600) % 24, (i / 60) % 60, i % 60));
    a.run();
  }
  c.exec("COMMIT");
}

// Wall-clock time from just before the fork until the child has been reaped, and the child's peak
// resident memory. Linux gives ru_maxrss in kilobytes, which main divides by 1024 for MiB.
struct ChildRun {
  double seconds;
  long max_rss_kb;
};

// Runs fn in a child over its own connection to the database file.
template <typename Fn>
ChildRun in_child(Fn&& fn) {
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    try {
      fn();
      // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent, so
      // nothing the parent has buffered is written twice.
      _exit(0);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      _exit(1);
    }
  }
  int status = 0;
  rusage ru{};
  // wait4 returns the usage of this one child. getrusage with RUSAGE_CHILDREN would give the
  // largest peak among all children so far, and a small export after a large one would show the
  // wrong figure.
  wait4(pid, &status, 0, &ru);
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  // A child ended by a signal counts as failed, like one that caught an exception and left with 1.
  // The benchmark stops there, so a partial export never gets a figure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "export failed\n");
    std::exit(1);
  }
  return {s, ru.ru_maxrss};
}

// Runs the script through the shell; args goes in as it is, so the caller quotes the paths. The
// figure comes from the script's own clock, which leaves out interpreter start, imports and
// loading the JSON. A script that fails before printing, for example on a missing module, gives no
// line to read and ends the benchmark.
double peer(const fs::path& script, const std::string& args) {
  std::string cmd = "/usr/bin/python3 '" + script.string() + "' " + args;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[64] = {};
  if (!p || !std::fgets(buf, sizeof buf, p)) {
    std::fprintf(stderr, "peer failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  pclose(p);
  return std::strtod(buf, nullptr);
}

// Takes the kind, the JSON file of cells and the output path. The elapsed time must be the first
// line on stdout, as peer reads no further. Column widths are shares of the landscape A4 width
// less the margins, 297 - 28 = 269 mm: with weights 3, 2, 3, 4, 2, 1 (sum 15) the first column
// gets 3/15, about 53.8 mm. Cells are escaped because Paragraph parses its text as markup.
const char* kPeerScript = R"py(
import json, sys, time
kind, cells, out = sys.argv[1], sys.argv[2], sys.argv[3]
data = json.load(open(cells, encoding="utf-8"))
if kind == "xlsx":
    import openpyxl
    t = time.perf_counter()
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = data["sheet"]
    for row in data["rows"]:
        ws.append(row)
    wb.save(out)
    print(time.perf_counter() - t)
else:
    from reportlab.lib import colors
    from reportlab.lib.pagesizes import A4, landscape
    from reportlab.lib.styles import ParagraphStyle
    from reportlab.lib.units import mm
    from reportlab.pdfbase import pdfmetrics
    from reportlab.pdfbase.ttfonts import TTFont
    from reportlab.platypus import LongTable, Paragraph, SimpleDocTemplate, TableStyle
    from xml.sax.saxutils import escape
    t = time.perf_counter()
    pdfmetrics.registerFont(TTFont("DejaVu", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"))
    pdfmetrics.registerFont(TTFont("DejaVu-Bold", "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"))
    body = ParagraphStyle("b", fontName="DejaVu", fontSize=9, leading=10.8)
    head = ParagraphStyle("h", fontName="DejaVu-Bold", fontSize=9, leading=10.8)
    doc = SimpleDocTemplate(out, pagesize=landscape(A4), topMargin=16 * mm, rightMargin=14 * mm,
                            bottomMargin=18 * mm, leftMargin=14 * mm, title=data["sheet"])
    weights = data["weights"]
    width = landscape(A4)[0] - 28 * mm
    rows = [[Paragraph(escape(h), head) for h in data["headers"]]]
    rows += [[Paragraph(escape(c), body) for c in r] for r in data["rows"]]
    table = LongTable(rows, colWidths=[width * w / sum(weights) for w in weights], repeatRows=0)
    table.setStyle(TableStyle([("GRID", (0, 0), (-1, -1), 0.5, colors.black),
                               ("TOPPADDING", (0, 0), (-1, -1), 2 * mm), ("BOTTOMPADDING", (0, 0), (-1, -1), 2 * mm),
                               ("LEFTPADDING", (0, 0), (-1, -1), 4 * mm), ("RIGHTPADDING", (0, 0), (-1, -1), 4 * mm),
                               ("VALIGN", (0, 0), (-1, -1), "TOP")]))
    doc.build([table])
    print(time.perf_counter() - t)
)py";

// The temporary stream closes at the end of the statement, so the file is complete before a peer
// opens it. dump throws on text that is not valid UTF-8.
void write_json(const fs::path& p, const nlohmann::json& j) { std::ofstream(p) << j.dump(); }

}  // namespace

int main() {
  std::setlocale(LC_ALL, "");
  // The process id keeps two runs at the same time out of each other's folder.
  fs::path dir = fs::temp_directory_path() / fmt::format("vellano-bench-reports-{}", getpid());
  fs::create_directories(dir);
  std::string db_path = (dir / "bench.db").string();
  auto shared = std::make_shared<db::DbMutex>(db::Database(db_path));
  {
    auto g = shared->lock();
    seed(g.conn());
  }
  fs::path script = dir / "peer.py";
  std::ofstream(script) << kPeerScript;

  // Ours first, in children forked before this process holds any records, so their peak
  // memory is the export's own.
  auto run_ours = [&](auto&& export_fn) {
    return in_child([&] {
      // An SQLite connection must not be carried across a fork, so the child opens the file anew
      // instead of using shared. Opening it is part of the measured time.
      db::DbMutex own{db::Database(db_path)};
      export_fn(own);
    });
  };
  auto ours_x = run_ours([&](db::DbMutex& m) { reports::export_report(m, "weddings", (dir / "ours.xlsx").string()); });
  auto ours_pj = run_ours(
      [&](db::DbMutex& m) { reports::pdf::export_table_report_pdf(m, "weddings", (dir / "ours-jobs.pdf").string()); });
  auto ours_pa = run_ours(
      [&](db::DbMutex& m) { reports::pdf::export_table_report_pdf(m, "audit", (dir / "ours-audit.pdf").string()); });

  // The lock period of each read, and the cells the peers write.
  auto t0 = Clock::now();
  auto jobs = reports::read_list_data(*shared, reports::ReportType::weddings);
  double jobs_lock = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  t0 = Clock::now();
  auto audit = reports::read_list_data(*shared, reports::ReportType::audit);
  double audit_lock = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

  // Starting rows as an explicit array means an empty report still gives the script a list to loop
  // over, not null.
  nlohmann::json xcells{{"sheet", "Düğünler"}, {"rows", nlohmann::json::array()}};
  nlohmann::json pjobs{{"sheet", "Düğün Listesi"},
                       {"headers", {"Mekan", "Tarih", "Çift", "E-posta", "Durum", "Foto"}},
                       {"weights", {3, 2, 3, 4, 2, 1}},
                       {"rows", nlohmann::json::array()}};
  for (const auto& w : jobs.weddings) {
    // Counts and sizes stay numbers here, so openpyxl writes numeric cells; absent values become
    // an empty string or 0.
    xcells["rows"].push_back({w.id, w.date, w.time.value_or(""), w.venue, w.hall.value_or(""),
                              w.bride_name.value_or(""), w.groom_name.value_or(""), w.email_primary, w.phone_primary,
                              reports::wedding_status_tr(w.status), w.file_count.value_or(0),
                              w.photo_count.value_or(0), w.video_count.value_or(0), w.total_size_bytes.value_or(0),
                              w.created_at});
    // Every cell is a string, the photo count too, because the script's escape accepts only text.
    // The limits matter with this data: even the shortest seeded venue has 29 characters against
    // 28.
    pjobs["rows"].push_back({reports::pdf::truncate_chars(w.venue, 28), reports::pdf::format_display_date(w.date),
                             reports::pdf::truncate_chars(reports::wedding_display_label(w), 22),
                             reports::pdf::truncate_chars(w.email_primary, 30), reports::wedding_status_tr(w.status),
                             std::to_string(w.photo_count.value_or(0))});
  }
  nlohmann::json paudit{{"sheet", "KVKK Denetim"},
                        {"headers", {"Tarih", "Kim", "İşlem", "Düğün", "Detay"}},
                        {"weights", {2, 2, 3, 2, 4}},
                        {"rows", nlohmann::json::array()}};
  for (const auto& e : audit.audit)
    paudit["rows"].push_back({reports::format_report_datetime(e.created_at), reports::actor_tr(e.actor),
                              reports::pdf::truncate_chars(reports::audit_action_tr(e.action), 24),
                              reports::pdf::truncate_chars(e.wedding_label.value_or("—"), 20),
                              reports::pdf::truncate_chars(e.details, 40)});
  write_json(dir / "xlsx.json", xcells);
  write_json(dir / "pjobs.json", pjobs);
  write_json(dir / "paudit.json", paudit);

  // Only "xlsx" selects the workbook; any other kind takes the PDF branch. The peers run one after
  // another, once our exports have finished, so none of them compete for the machine.
  double peer_x = peer(script, "xlsx '" + (dir / "xlsx.json").string() + "' '" + (dir / "peer.xlsx").string() + "'");
  double peer_pj = peer(script, "pdf '" + (dir / "pjobs.json").string() + "' '" + (dir / "peer-jobs.pdf").string() + "'");
  double peer_pa =
      peer(script, "pdf '" + (dir / "paudit.json").string() + "' '" + (dir / "peer-audit.pdf").string() + "'");

  fmt::print("report                 ours (s)  peer (s)  ours/peer  our peak RSS (MiB)\n");
  // A ratio below 1 means ours was faster: 2 s against 4 s prints 0.50.
  fmt::print("jobs workbook 10,000   {:8.2f}  {:8.2f}  {:9.2f}  {:8.1f}   (peer: openpyxl)\n", ours_x.seconds, peer_x,
              ours_x.seconds / peer_x, ours_x.max_rss_kb / 1024.0);
  fmt::print("jobs PDF 10,000        {:8.2f}  {:8.2f}  {:9.2f}  {:8.1f}   (peer: reportlab)\n", ours_pj.seconds, peer_pj,
              ours_pj.seconds / peer_pj, ours_pj.max_rss_kb / 1024.0);
  fmt::print("audit PDF 5,000        {:8.2f}  {:8.2f}  {:9.2f}  {:8.1f}   (peer: reportlab)\n", ours_pa.seconds, peer_pa,
              ours_pa.seconds / peer_pa, ours_pa.max_rss_kb / 1024.0);
  fmt::print("database mutex held while reading: jobs {:.1f} ms, audit {:.1f} ms (never while building or writing)\n",
              jobs_lock, audit_lock);
  fmt::print("(ours includes process start, the read and the file write; the peers time building and writing only)\n");
  // The parent's connection is still open here; on POSIX systems its files can be unlinked all the
  // same, and it closes when main returns.
  fs::remove_all(dir);
  return 0;
}
