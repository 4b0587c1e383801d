/*
 * Turns the records of a ListData into a titled, single-table PDF. The export parses the type
 * text, reads the data, hands it to build_list_report and renders the result, so database work is
 * over before layout starts. The type field of the ListData steers the title, the count and the
 * table columns alike, and each of these has its own switch, so a new report type needs a branch
 * in all three.
 */
#include "reports/pdf/list_reports.h"

#include <fmt/format.h>

#include "reports/labels.h"
#include "reports/pdf/frame.h"

namespace vellano::reports::pdf {
namespace {

const Style kData{9, false, std::nullopt};

// Codes are compared whole and with case; a code other than these two, an empty one included,
// falls through to grey.
Rgb status_colour(const std::string& code) {
  if (code == "ready") return Rgb{28, 118, 76};
  if (code == "delivered") return Rgb{42, 92, 150};
  return Rgb{108, 108, 108};
}

// The dash stands for an absent value; a string that is present but empty is returned empty.
std::string or_dash(const std::optional<std::string>& v) { return v ? *v : "—"; }

std::string title_of(const ListData& d) {
  switch (d.type) {
    case ReportType::audit:
      return "KVKK Denetim";
    case ReportType::activity:
      return "Aktivite Günlüğü";
    case ReportType::weddings:
      return std::string(d.labels.list_title);
    case ReportType::deliveries:
      return "Teslimatlar";
  }
  return {};
}

// Counts the vector that belongs to the type. The result selects between table and empty note, is
// printed on the cover and is returned by the export, so the three agree.
std::size_t count_of(const ListData& d) {
  switch (d.type) {
    case ReportType::audit:
      return d.audit.size();
    case ReportType::activity:
      return d.activity.size();
    case ReportType::weddings:
      return d.weddings.size();
    case ReportType::deliveries:
      return d.deliveries.size();
  }
  return 0;
}

// Called with at least one record, since build_list_report handles zero itself. Each row must have
// as many cells as there are headings and weights.
void push_rows(Document& doc, const ListData& d) {
  switch (d.type) {
    case ReportType::audit: {
      std::vector<std::vector<std::string>> rows;
      rows.reserve(d.audit.size());
      for (const auto& e : d.audit)
        rows.push_back({format_report_datetime(e.created_at), actor_tr(e.actor),
                        truncate_chars(audit_action_tr(e.action), 24), truncate_chars(or_dash(e.wedding_label), 20),
                        truncate_chars(e.details, 40)});
      // The weights add up to 13, so the detail column gets 4/13 of the available width and the
      // date column 2/13.
      push_data_table(doc, {"Tarih", "Kim", "İşlem", std::string(d.labels.column_label), "Detay"}, {2, 2, 3, 2, 4}, rows);
      return;
    }
    case ReportType::activity: {
      std::vector<std::vector<std::string>> rows;
      rows.reserve(d.activity.size());
      for (const auto& e : d.activity)
        rows.push_back({format_report_datetime(e.created_at), activity_event_tr(e.event_type, d.labels),
                        truncate_chars(or_dash(e.wedding_label), 20), truncate_chars(e.message, 48)});
      push_data_table(doc, {"Tarih", "Olay", std::string(d.labels.column_label), "Mesaj"}, {2, 2, 2, 6}, rows);
      return;
    }
    case ReportType::weddings: {
      // Built as cells rather than plain strings because the status column carries its own bold,
      // coloured style. An absent photo count prints as 0.
      std::vector<std::vector<Cell>> rows;
      rows.reserve(d.weddings.size());
      for (const auto& w : d.weddings)
        rows.push_back({data_cell(truncate_chars(w.venue, 28)), data_cell(format_display_date(w.date)),
                        data_cell(truncate_chars(wedding_display_label(w), 22)),
                        data_cell(truncate_chars(w.email_primary, 30)),
                        data_cell(wedding_status_tr(w.status), Style{9, true, status_colour(w.status)}),
                        data_cell(fmt::format("{}", w.photo_count.value_or(0)))});
      push_cell_table(doc, {"Mekan", "Tarih", "Çift", "E-posta", "Durum", "Foto"}, {3, 2, 3, 4, 2, 1}, std::move(rows));
      return;
    }
    case ReportType::deliveries: {
      std::vector<std::vector<std::string>> rows;
      rows.reserve(d.deliveries.size());
      for (const auto& v : d.deliveries)
        rows.push_back({truncate_chars(d.job_label(v.wedding_id), 24), channel_tr(v.channel),
                        truncate_chars(delivery_status_tr(v), 22), format_bytes_tr(v.zip_size.value_or(0)),
                        fmt::format("{}", v.download_count.value_or(0)), format_report_datetime(v.created_at)});
      push_data_table(doc, {"Düğün", "Kanal", "Durum", "Boyut", "İndirme", "Gönderim"}, {3, 2, 2, 1, 1, 2}, rows);
      return;
    }
  }
}

}  // namespace

// Elements are laid out in the order they are pushed: cover, then table or note, then footer.
std::unique_ptr<Document> build_list_report(const ListData& data) {
  std::string title = title_of(data);
  auto doc = begin_list_report_doc(title);
  std::size_t n = count_of(data);
  push_list_cover(*doc, title, n);
  if (n == 0)
    push_empty_note(*doc);
  else
    push_rows(*doc, data);  // the table and its one-line gap
  push_footer(*doc);
  return doc;
}

std::size_t export_table_report_pdf(db::DbMutex& db, std::string_view report_type, const std::string& dest) {
  auto type = parse_report_type(report_type);
  // Throws before the database is touched, so the dereference of `type` below always has a value.
  if (!type) throw_unknown_type(report_type);
  ListData data = read_list_data(db, *type);
  auto doc = build_list_report(data);
  doc->render_to_file(dest);
  // `data` was passed on by const reference, so its vectors are still whole here. Reached after a
  // successful write, as a failed one throws.
  return count_of(data);
}

}  // namespace vellano::reports::pdf
