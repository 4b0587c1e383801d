/*
 * Builds the studio summary for the last 1 to 24 months, as an Excel workbook or as a PDF, from
 * one SummaryData. Both generators run the same steps: dashboard figures, then the period's
 * records, then a claimed file name, the write, and a result with path and counts. The figures
 * come first because the dashboard and read_summary_data each take the database mutex.
 * read_summary_data filters, sorts and counts once, so the two writers format the same numbers.
 * The claim comes after the reading, so a failed read leaves no file behind.
 */
#include "reports/studio_summary.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "activity/activity.h"
#include "activity/records.h"
#include "dashboard/figures.h"
#include "db/time.h"
#include "delivery/records.h"
#include "reports/labels.h"
#include "reports/pdf/frame.h"
#include "reports/xlsx.h"
#include "settings/store.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/sys_error.h"
#include "tunnel/manager.h"
#include "turkish/text.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace vellano::reports {
namespace {

using activity::ActivityEntry;
using delivery::Delivery;
using wedding::Wedding;

// localtime_r fills the caller's own struct, unlike localtime, whose shared buffer another thread
// could overwrite.
std::tm local_now() {
  std::time_t t = std::chrono::system_clock::to_time_t(support::clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// std::tm counts years from 1900 and months from 0: tm_year 125, tm_mon 0, tm_mday 5 becomes
// 2025-01-05.
std::chrono::year_month_day local_today() {
  const std::tm tm = local_now();
  return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

// Zero-padded day first: 2025-01-05 gives "05.01.2025".
std::string dmy(std::chrono::year_month_day d) {
  return fmt::format("{:02}.{:02}.{:04}", static_cast<unsigned>(d.day()), static_cast<unsigned>(d.month()),
                     static_cast<int>(d.year()));
}

// The minute of writing, local time, for the file name: "%Y-%m-%d-%H%M".
std::string file_minute() {
  const std::tm tm = local_now();
  return fmt::format("{:04}-{:02}-{:02}-{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

// Jobs with a status other than these three are counted in none of them, so the sum can be below
// the number of jobs in the period.
std::string period_jobs_text(const SummaryData& d) {
  return fmt::format("{} hazır / {} teslim / {} bekleyen", d.ready, d.delivered, d.pending);
}

// The second number is the period's whole list of deliveries, whatever their status, so it is
// never below the first.
std::string period_deliveries_text(const SummaryData& d) {
  return fmt::format("{} gönderildi / {} kayıt", d.sent, d.deliveries.size());
}

std::string link_text(const SummaryData& d) { return d.figures.link_active ? "Aktif" : "Kapalı"; }

SummaryFigures current_figures(db::DbMutex& db, const tunnel::StatusReader& link) {
  // Read before the summary takes the mutex: the dashboard locks on its own.
  const auto stats = dashboard::fetch_dashboard_stats(db);
  SummaryFigures f;
  f.pending_messages = stats.pending_messages;
  f.ready_weddings = stats.ready_weddings;
  f.delivered_today = stats.delivered_today;
  f.total_size_gb = stats.total_size_gb;
  // An empty reader is not called and counts as an inactive link.
  f.link_active = link && link().ready;
  return f;
}

// A summary file name of its own: "vellano-rapor-{minute}.{ext}" in the reports folder
// (made when missing), or with "-2", "-3", … before the extension when that name is
// taken, claimed by creating the file exclusively (O_EXCL). The writer then replaces only
// this empty claim, never an earlier summary, so every reply that links a summary opens
// its own. The claim goes again unless kept (a failed write leaves no file).
class ClaimedSummaryName {
 public:
  // `failure` is what a name that cannot be claimed reports, before its path.
  ClaimedSummaryName(const char* extension, std::string_view failure) {
    // Made absolute so that the path handed back stays valid if the working directory changes
    // later.
    const std::filesystem::path dir = std::filesystem::absolute(pdf::report_output_dir());
    const std::string stem = fmt::format("vellano-rapor-{}", file_minute());
    // The first try has no number: a second summary in the same minute ends in "-2", a third in
    // "-3".
    for (int n = 1;; ++n) {
      std::string candidate =
          (dir / (n == 1 ? fmt::format("{}.{}", stem, extension) : fmt::format("{}-{}.{}", stem, n, extension)))
              .string();
      // O_CREAT with O_EXCL tests and creates in one step, so two summaries started at once cannot
      // both get the name. The process umask narrows mode 0666.
      const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        ::close(fd);
        path_ = std::move(candidate);
        return;
      }
      // Saved at once, because the formatting below may make calls that change errno.
      const int err = errno;
      // An error other than "exists" would not be cured by another number, so it ends the search
      // at once. The path in the message is the last one tried.
      if (err != EEXIST || n >= kMaxSummariesPerMinute) {
        throw support::Error::wrap(fmt::format("{}{}", failure, candidate), support::Error(support::errno_text(err)));
      }
    }
  }
  // Runs on each way out of a generator, exceptions included. If the constructor throws, no
  // destructor runs, and none is needed, since no file was created.
  ~ClaimedSummaryName() {
    if (!kept_) ::unlink(path_.c_str());
  }
  // A copy would have its own `kept_` flag, and its destructor could remove a file that the
  // original had kept.
  ClaimedSummaryName(const ClaimedSummaryName&) = delete;
  ClaimedSummaryName& operator=(const ClaimedSummaryName&) = delete;

  const std::string& path() const { return path_; }
  // To be called after the write has succeeded; from then on the destructor leaves the file in
  // place.
  std::string keep() {
    kept_ = true;
    return path_;
  }

 private:
  // A bound on the names tried, so that a folder that answers EEXIST for every name
  // cannot hold the summary in a loop.
  static constexpr int kMaxSummariesPerMinute = 10000;
  std::string path_;
  bool kept_ = false;
};

// The counts cover the full period, also when the PDF table shows fewer deliveries than that.
StudioSummaryResult result_of(const SummaryData& d, std::string path) {
  StudioSummaryResult r;
  r.path = std::move(path);
  r.months = d.months;
  r.wedding_count = static_cast<std::int64_t>(d.weddings.size());
  r.delivery_count = static_cast<std::int64_t>(d.deliveries.size());
  return r;
}

}  // namespace

// 0 becomes 1 and 36 becomes 24; values from 1 to 24 pass unchanged.
std::uint32_t normalize_months(std::uint32_t months) { return std::clamp<std::uint32_t>(months, 1, 24); }

std::string SummaryData::job_label(const std::string& wedding_id) const {
  auto it = labels_by_id.find(wedding_id);
  return it == labels_by_id.end() ? wedding_id : it->second;
}

// The cutoff day itself is inside the period. A date that cannot be parsed also counts as inside,
// so such a job stays visible in the report rather than vanishing from it.
bool wedding_in_period(const std::string& date, std::chrono::year_month_day cutoff) {
  const auto d = db::parse_date(date);
  return !(d && *d < cutoff);
}

// Takes the mutex itself, so the caller must not hold it. The cutoff is worked out before the lock
// because the delivery query needs it.
SummaryData read_summary_data(db::DbMutex& db, const SummaryFigures& figures, std::uint32_t months) {
  SummaryData d;
  d.months = normalize_months(months);
  d.figures = figures;
  d.today = local_today();
  d.cutoff = pdf::cutoff_date(d.today, d.months);

  std::optional<std::string> preset, name;
  std::vector<Wedding> all;
  {
    // Covers the queries alone: filtering, sorting and counting below work on the copies with the
    // mutex released.
    auto guard = db.lock();
    auto& conn = guard.conn();
    preset = settings::store::get_setting(conn, "workspace_preset");
    name = settings::store::get_setting(conn, "photographer_name");
    all = wedding::repository::list_weddings(conn, std::nullopt);
    d.deliveries = delivery::list_deliveries_since(conn, d.cutoff);
    d.activity = activity::list_activity_log(conn, kSummaryActivityLimit);
  }

  d.labels = branding::preset_labels(preset.value_or(""));
  // A name that is missing or made of whitespace gives way to the preset's brand name. Trimming
  // serves the test alone; a real name is used as stored.
  d.studio_name = name && !turkish::trim_unicode_space(*name).empty() ? *name : std::string(d.labels.brand_name);

  // Must come before the next loop for two reasons: that loop moves weddings out of `all`, and a
  // delivery of this period may belong to a job dated before the cutoff, whose label is still
  // needed.
  for (const auto& w : all) d.labels_by_id.emplace(w.id, wedding_display_label(w));
  for (auto& w : all)
    if (wedding_in_period(w.date, d.cutoff)) d.weddings.push_back(std::move(w));
  // Compares the date strings as text, descending, which is newest first for dates written
  // year-month-day. Jobs with equal dates keep the order the repository gave.
  std::stable_sort(d.weddings.begin(), d.weddings.end(),
                   [](const Wedding& a, const Wedding& b) { return a.date > b.date; });
  std::stable_sort(d.deliveries.begin(), d.deliveries.end(),
                   [](const Delivery& a, const Delivery& b) { return a.created_at > b.created_at; });
  // The log was fetched by entry count, not by date, so older entries are dropped here. A busy
  // period can therefore show at most kSummaryActivityLimit entries.
  std::erase_if(d.activity, [&](const ActivityEntry& e) { return delivery::created_before(e.created_at, d.cutoff); });

  // Runs after the period filter, so these totals leave out jobs dated before the cutoff. A
  // missing photo count adds 0.
  for (const auto& w : d.weddings) {
    if (w.status == "ready") ++d.ready;
    if (w.status == "delivered") ++d.delivered;
    if (w.status == "pending") ++d.pending;
    d.photos += w.photo_count.value_or(0);
  }
  for (const auto& v : d.deliveries)
    if (v.status == "sent") ++d.sent;
  return d;
}

// Writes four sheets: the figures, then jobs, deliveries and activity in full, without the row
// caps of the PDF tables.
void write_summary_xlsx(const SummaryData& d, const std::string& dest) {
  // Declared before the workbook, so it is destroyed after it and covers the whole of its life.
  CNumericScope scope;
  Workbook wb(dest);
  lxw_format* bold = wb.bold();
  lxw_format* wrap = wb.wrap();
  const std::string column(d.labels.column_label);

  Sheet summary = wb.add_sheet("Özet");
  summary.width(0, 28);
  summary.width(1, 36);
  summary.text(0, 0, fmt::format("{} Stüdyo Raporu", pdf::kProductName), bold);
  summary.text(1, 0, fmt::format("Dönem: son {} ay", d.months));
  summary.text(2, 0, fmt::format("Oluşturulma: {}", dmy(d.today)));
  // Values are ready-made text, so the counts in this sheet are text cells, unlike the number
  // columns in the sheets below.
  const std::pair<std::string, std::string> figures[] = {
      {"Bekleyen müşteri mesajı", fmt::format("{}", d.figures.pending_messages)},
      {std::string(d.labels.ready_label), fmt::format("{}", d.figures.ready_weddings)},
      {"Bugün tamamlanan teslimat", fmt::format("{}", d.figures.delivered_today)},
      {"Toplam depolama (GB)", fmt::format("{:.2f}", d.figures.total_size_gb)},
      {"Müşteri linki", link_text(d)},
      {std::string(d.labels.period_label), period_jobs_text(d)},
      {"Dönemdeki teslimat", period_deliveries_text(d)},
      {"Toplam fotoğraf (dönem)", fmt::format("{}", d.photos)},
  };
  // Rows 0 to 2 hold the heading and row 3 stays blank, so the eight figures fill rows 4 to 11.
  lxw_row_t r = 4;
  for (const auto& [label, value] : figures) {
    summary.text(r, 0, label, bold);
    summary.text(r, 1, value);
    ++r;
  }

  Sheet jobs = wb.add_sheet(std::string(d.labels.plural));
  write_headers(jobs, {"Tarih", "Mekan", "Çift", "E-posta", "Durum", "Fotoğraf"}, bold);
  // Row 0 holds the headings; the same counter starts again at 1 for each list sheet.
  r = 1;
  for (const auto& w : d.weddings) {
    // The date goes in as stored, where the PDF passes it through format_display_date.
    jobs.text(r, 0, w.date);
    jobs.text(r, 1, w.venue);
    jobs.text(r, 2, wedding_display_label(w));
    jobs.text(r, 3, w.email_primary);
    jobs.text(r, 4, wedding_status_tr(w.status));
    // Written as a number, so that the column can be summed and sorted in a spreadsheet.
    jobs.number(r, 5, static_cast<double>(w.photo_count.value_or(0)));
    ++r;
  }
  jobs.autofit();

  Sheet deliveries = wb.add_sheet("Teslimatlar");
  write_headers(deliveries, {column, "Kanal", "Durum", "Boyut", "İndirme", "Gönderim tarihi"}, bold);
  r = 1;
  for (const auto& v : d.deliveries) {
    // Falls back to the job id when no job with that id was read.
    deliveries.text(r, 0, d.job_label(v.wedding_id));
    deliveries.text(r, 1, channel_tr(v.channel));
    deliveries.text(r, 2, delivery_status_tr(v));
    deliveries.text(r, 3, format_bytes_tr(v.zip_size.value_or(0)));
    deliveries.number(r, 4, static_cast<double>(v.download_count.value_or(0)));
    deliveries.text(r, 5, format_report_datetime(v.created_at));
    ++r;
  }
  deliveries.autofit();

  Sheet activity = wb.add_sheet("Aktivite");
  write_headers(activity, {"Tarih", "Olay", column, "Mesaj"}, bold);
  r = 1;
  for (const auto& e : d.activity) {
    activity.text(r, 0, format_report_datetime(e.created_at));
    activity.text(r, 1, activity_event_tr(e.event_type, d.labels));
    activity.text(r, 2, e.wedding_label.value_or(""));
    activity.text(r, 3, e.message, wrap);
    ++r;
  }
  activity.width(3, 48);
  activity.autofit();

  wb.save();
}

StudioSummaryResult generate_studio_summary_xlsx(db::DbMutex& db, const tunnel::StatusReader& link, std::uint32_t months) {
  const SummaryFigures figures = current_figures(db, link);
  const SummaryData data = read_summary_data(db, figures, months);
  // Claimed once the data is in hand. If the write below throws, the claim's destructor removes
  // the file.
  ClaimedSummaryName name("xlsx", "Excel dosyası kaydedilemedi: dosya oluşturulamadı: ");
  write_summary_xlsx(data, name.path());
  // keep() runs before result_of is entered, and the copy it returns becomes the path in the
  // result.
  return result_of(data, name.keep());
}

namespace pdf {
namespace {

const Style kCell{9, false, std::nullopt};
const Rgb kGreen{28, 118, 76};
const Rgb kBlue{42, 92, 150};

// Colours the text of the status column; codes other than the two named take the muted colour.
Rgb status_colour(const std::string& code) {
  if (code == "ready") return kGreen;
  if (code == "delivered") return kBlue;
  return kMutedColour;
}

Element centred(const std::string& text, Style style) { return element(styled_para(text, style, Align::centre)); }

// As one box this block never splits over two pages. Its padding is 16 mm above and below and 14
// mm at the sides.
void push_title_block(Document& doc, const SummaryData& d) {
  Box box;
  box.padding = Padding{16, 14, 16, 14};
  box.framed = true;
  auto& c = box.children;
  c.push_back(centred("VELLANO", Style{9, true, kAccentColour}));
  c.push_back(element(Gap{1}));
  c.push_back(centred(d.studio_name, Style{22, true, kTitleColour}));
  c.push_back(centred("Stüdyo Performans Raporu", Style{12, false, kMutedColour}));
  c.push_back(element(Gap{2}));
  c.push_back(rule_line(40, Align::centre));
  c.push_back(element(Gap{2}));
  c.push_back(centred(fmt::format("Dönem: {}  -  {}", dmy(d.cutoff), dmy(d.today)), Style{9, false, std::nullopt}));
  c.push_back(centred(fmt::format("Kapsam: Son {} ay  |  Oluşturulma: {}", d.months, dmy(d.today)),
                      Style{8, false, kMutedColour}));
  doc.push(element(std::move(box)));
}

// A framed card: the value in 18 pt bold above its label in 8 pt, both centred.
Cell card(std::int64_t value, std::string_view label) {
  // Both runs sit in one paragraph, and the newline that ends the first puts the label on its own
  // line: a value of 12 gives "12" with the label below.
  Paragraph p{{{fmt::format("{}\n", value), Style{18, true, kTitleColour}},
               {std::string(label), Style{8, false, kMutedColour}}},
              Align::centre};
  return Cell{std::move(p), Padding{10, 6, 10, 6}, true};
}

// Four equal weights give each card a quarter of the width. The grid is off because each card
// draws its own frame. The delivery card shows those with status "sent", not all records.
void push_cards(Document& doc, const SummaryData& d) {
  Table t;
  t.weights = {1, 1, 1, 1};
  t.grid = false;
  t.rows.push_back({card(static_cast<std::int64_t>(d.weddings.size()), d.labels.singular), card(d.sent, "Teslimat"),
                    card(d.photos, "Fotoğraf"), card(d.ready, "Hazır")});
  doc.push(element(std::move(t)));
}

// Shows the workbook's summary figures except the photo total, which stands on a card above
// instead.
void push_overview(Document& doc, const SummaryData& d) {
  push_section(doc, "01", "Genel Özet");
  push_data_table(doc, {"Gösterge", "Değer"}, {2, 3},
                  {
                      {"Bekleyen müşteri mesajı", fmt::format("{}", d.figures.pending_messages)},
                      {std::string(d.labels.ready_label), fmt::format("{}", d.figures.ready_weddings)},
                      {"Bugün tamamlanan teslimat", fmt::format("{}", d.figures.delivered_today)},
                      {"Toplam depolama", fmt::format("{:.2f} GB", d.figures.total_size_gb)},
                      {"Müşteri linki", link_text(d)},
                      {std::string(d.labels.period_label), period_jobs_text(d)},
                      {"Dönemdeki teslimat", period_deliveries_text(d)},
                  });
}

void push_jobs(Document& doc, const SummaryData& d) {
  push_section(doc, "02", std::string(d.labels.plural));
  // The section heading is already pushed, so an empty period still shows its title, followed by
  // the note.
  if (d.weddings.empty()) return push_empty_note(doc, std::string(d.labels.empty_period_text));
  std::vector<std::vector<Cell>> rows;
  rows.reserve(d.weddings.size());
  for (const auto& w : d.weddings)
    rows.push_back({data_cell(truncate_chars(w.venue, 28), kCell), data_cell(format_display_date(w.date), kCell),
                    data_cell(truncate_chars(wedding_display_label(w), 24), kCell),
                    data_cell(fmt::format("{}", w.photo_count.value_or(0)), kCell),
                    data_cell(wedding_status_tr(w.status), Style{9, true, status_colour(w.status)})});
  push_cell_table(doc, {"Mekan", "Tarih", "Çift", "Foto", "Durum"}, {3, 2, 3, 1, 2}, std::move(rows));
}

void push_deliveries(Document& doc, const SummaryData& d) {
  push_section(doc, "03", "Teslimatlar");
  if (d.deliveries.empty()) return push_empty_note(doc, "Bu dönemde teslimat kaydı yok.");
  std::vector<std::vector<std::string>> rows;
  // The list is sorted by creation time, descending, so the cap cuts off the far end: the rows
  // kept are the first ones in that order.
  const std::size_t shown = std::min(d.deliveries.size(), kPdfDeliveryRows);
  rows.reserve(shown);
  for (std::size_t i = 0; i < shown; ++i) {
    const Delivery& v = d.deliveries[i];
    rows.push_back({truncate_chars(d.job_label(v.wedding_id), 22), format_report_datetime(v.created_at),
                    delivery_status_tr(v), format_bytes_tr(v.zip_size.value_or(0)),
                    fmt::format("{}", v.download_count.value_or(0))});
  }
  push_data_table(doc, {std::string(d.labels.column_label), "Gönderim", "Durum", "Boyut", "İndirme"}, {3, 2, 2, 1, 1},
                  rows);
  // Tells the reader how many rows were left out: 5 records above the cap print "+ 5". The test
  // also keeps the unsigned subtraction from wrapping below zero.
  if (d.deliveries.size() > kPdfDeliveryRows)
    doc.push(element(styled_para(
        fmt::format("+ {} teslimat daha (tam liste: Raporlar > Excel).", d.deliveries.size() - kPdfDeliveryRows),
        Style{8, false, kMutedColour}, Align::left)));
}

void push_activity(Document& doc, const SummaryData& d) {
  push_section(doc, "04", "Son Aktiviteler");
  if (d.activity.empty()) return push_empty_note(doc, "Bu dönemde aktivite kaydı yok.");
  std::vector<std::vector<std::string>> rows;
  // Capped like the deliveries, but with no line that counts the entries left out.
  const std::size_t shown = std::min(d.activity.size(), kPdfActivityRows);
  rows.reserve(shown);
  for (std::size_t i = 0; i < shown; ++i) {
    const ActivityEntry& e = d.activity[i];
    rows.push_back({format_report_datetime(e.created_at), activity_event_tr(e.event_type, d.labels),
                    truncate_chars(e.message, 52)});
  }
  push_data_table(doc, {"Tarih", "Olay", "Detay"}, {2, 2, 5}, rows);
}

}  // namespace

// Steps back whole calendar months and keeps the day where the target month has it. From
// 2025-03-31, 1 month gives 2025-02-28, because 31 is cut to that month's last day; from
// 2025-01-15, 3 months give 2024-10-15. The month count is clamped here too, so 0 acts as 1.
std::chrono::year_month_day cutoff_date(std::chrono::year_month_day today, std::uint32_t months) {
  using namespace std::chrono;
  const year_month target =
      year_month{today.year(), today.month()} - std::chrono::months{static_cast<std::chrono::months::rep>(normalize_months(months))};
  const day last = year_month_day_last{target.year(), month_day_last{target.month()}}.day();
  return year_month_day{target.year(), target.month(), std::min(today.day(), last)};
}

std::chrono::year_month_day cutoff_date(std::uint32_t months) { return cutoff_date(local_today(), months); }

std::unique_ptr<Document> build_summary_pdf(const SummaryData& d) {
  PageSetup s;
  s.width_mm = 210;
  s.height_mm = 297;
  s.margins = Padding{20, 18, 24, 18};
  s.line_spacing = 1.25;
  s.default_style = Style{10, false, std::nullopt};
  s.title = fmt::format("{} - Stüdyo Raporu", d.studio_name);
  // Captures copies of the name and the date, not references to `d`: the document calls this for
  // each page while rendering, when the SummaryData may already be gone.
  s.header = [name = d.studio_name, today = dmy(d.today)](unsigned page) { return page_header(name, today, page); };
  auto doc = std::make_unique<Document>(std::move(s));
  // The push order is the reading order, and the section numbers "01" to "04" are fixed texts
  // inside the push functions, so moving a section means renumbering it by hand.
  push_title_block(*doc, d);
  doc->push(element(Gap{3}));
  push_cards(*doc, d);
  doc->push(element(Gap{2}));
  push_overview(*doc, d);
  push_jobs(*doc, d);
  push_deliveries(*doc, d);
  push_activity(*doc, d);
  push_footer(*doc);
  return doc;
}

StudioSummaryResult generate_studio_summary_pdf(db::DbMutex& db, const tunnel::StatusReader& link, std::uint32_t months) {
  const SummaryFigures figures = current_figures(db, link);
  const SummaryData data = read_summary_data(db, figures, months);
  auto doc = build_summary_pdf(data);
  // Claimed after the document is built, so an error in building leaves no empty file.
  // render_to_file then puts the finished PDF in place of the claim by a rename.
  ClaimedSummaryName name("pdf", "PDF kaydedilemedi: ");
  doc->render_to_file(name.path());
  return result_of(data, name.keep());
}

}  // namespace pdf

}  // namespace vellano::reports
