/*
 * Turns rows already read from the database into one of four single-sheet workbooks and returns
 * the number of data rows. Control runs from export_report, which validates the type and reads the
 * data, to write_list_xlsx, which opens a Workbook, lets one sheet writer fill it and then saves.
 * Cells go through Sheet, which cleans the text, raises library errors as exceptions and remembers
 * the widest content of each column for a later autofit. The library writes to a temporary path,
 * and the result is committed only after the workbook has closed without error, so save must come
 * last.
 */
#include "reports/xlsx.h"

#include <algorithm>

#include <fmt/format.h>

#include "delivery/records.h"
#include "reports/labels.h"
#include "support/error.h"

namespace vellano::reports {
namespace {

// Excel's upper limit for a column width, in characters; autofit caps measured text here.
constexpr std::size_t kMaxWidth = 255;

// The longest line of a text, in code points.
std::size_t longest_line(std::string_view s) {
  // With no newline left, substr(0, npos) takes the whole remainder, so the last line is measured
  // before returning. "ab\nabcd" gives 2, then 4, and returns 4; an empty text gives 0.
  std::size_t best = 0;
  while (true) {
    auto nl = s.find('\n');
    best = std::max(best, code_points(s.substr(0, nl)));
    if (nl == std::string_view::npos) return best;
    s.remove_prefix(nl + 1);
  }
}

// Used for cell and column calls, which involve no file, hence the empty path.
void check(lxw_error err) {
  if (err != LXW_NO_ERROR) throw support::Error(xlsx_error_text(err, ""));
}

}  // namespace

std::string xlsx_error_text(lxw_error err, const std::string& dest) {
  switch (err) {
    case LXW_NO_ERROR:
      return "hata yok";
    case LXW_ERROR_MEMORY_MALLOC_FAILED:
      return "bellek ayrılamadı";
    case LXW_ERROR_CREATING_XLSX_FILE:
      return fmt::format("dosya oluşturulamadı: {}", dest);
    case LXW_ERROR_CREATING_TMPFILE:
      return "geçici dosya oluşturulamadı";
    case LXW_ERROR_READING_TMPFILE:
      return "geçici dosya okunamadı";
    case LXW_ERROR_ZIP_FILE_OPERATION:
    case LXW_ERROR_ZIP_PARAMETER_ERROR:
    case LXW_ERROR_ZIP_BAD_ZIP_FILE:
    case LXW_ERROR_ZIP_INTERNAL_ERROR:
    case LXW_ERROR_ZIP_FILE_ADD:
    case LXW_ERROR_ZIP_CLOSE:
      return "çalışma kitabı paketlenemedi (disk dolu olabilir)";
    case LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED:
      return "hücre metni 32.767 karakter sınırını aşıyor";
    case LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE:
      return "hücre, sayfanın satır veya sütun sınırının dışında";
    case LXW_ERROR_SHEETNAME_LENGTH_EXCEEDED:
    case LXW_ERROR_INVALID_SHEETNAME_CHARACTER:
    case LXW_ERROR_SHEETNAME_START_END_APOSTROPHE:
    case LXW_ERROR_SHEETNAME_ALREADY_USED:
      return "sayfa adı geçersiz";
    default:
      return fmt::format("çalışma kitabı yazılamadı (kod {})", static_cast<int>(err));
  }
}

// The writer formats numbers with the printf family, so a locale with a decimal comma would put
// "1,5" into the sheet XML where "1.5" is required. uselocale changes the calling thread only,
// leaving other threads' formatting alone. If newlocale fails, nothing has been switched yet.
CNumericScope::CNumericScope() {
  c_ = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  if (!c_) throw support::Error("C sayı biçimi kurulamadı");
  previous_ = uselocale(c_);
}

CNumericScope::~CNumericScope() {
  // The previous locale goes back first, because a locale must not be freed while the thread still
  // uses it.
  uselocale(previous_);
  freelocale(c_);
}

void Sheet::seen(lxw_col_t col, std::string_view value) {
  // Columns may arrive in any order; those skipped over start at 0, which autofit reads as nothing
  // to size.
  if (fit_.size() <= col) fit_.resize(col + 1, 0);
  fit_[col] = std::max(fit_[col], longest_line(value));
}

void Sheet::text(lxw_row_t row, lxw_col_t col, std::string_view value, lxw_format* format) {
  // The cleaned copy is both written and measured, so the width matches what the cell shows. A
  // failed write throws before it can affect the width.
  std::string clean = valid_utf8(value);
  check(worksheet_write_string(ws_, row, col, clean.c_str(), format));
  seen(col, clean);
}

void Sheet::number(lxw_row_t row, lxw_col_t col, double value, lxw_format* format) {
  check(worksheet_write_number(ws_, row, col, value, format));
  seen(col, fmt::format("{}", value));
}

// Applied at once, so it also holds on sheets that never call autofit; where autofit does run,
// this value acts as a minimum.
void Sheet::width(lxw_col_t col, double chars) {
  if (fixed_.size() <= col) fixed_.resize(col + 1, 0);
  fixed_[col] = chars;
  check(worksheet_set_column(ws_, col, col, chars, nullptr));
}

// Call after the last row and after any width call. With a minimum of 48, a longest line of 20
// gives 48, one of 90 gives 90, and one of 300 is capped at 255.
void Sheet::autofit() {
  for (lxw_col_t c = 0; c < fit_.size(); ++c) {
    double w = static_cast<double>(std::min(fit_[c], kMaxWidth));
    if (c < fixed_.size()) w = std::max(w, fixed_[c]);
    if (w > 0) check(worksheet_set_column(ws_, c, c, w, nullptr));
  }
}

// Headers take row 0, so data starts at row 1. Going through text makes them count towards the
// column widths.
void write_headers(Sheet& sheet, const std::vector<std::string>& headers, lxw_format* format) {
  for (std::size_t i = 0; i < headers.size(); ++i) sheet.text(0, static_cast<lxw_col_t>(i), headers[i], format);
}

Workbook::Workbook(const std::string& dest) : out_(std::make_unique<OutputFile>(dest)) {
  // The temporary file is made here, so a folder that is missing or refuses it fails with
  // our own text before the writer (which prints its errors itself) ever tries.
  try {
    out_->open();
  } catch (const std::exception& e) {
    throw support::Error::wrap(fmt::format("Excel dosyası kaydedilemedi: {} oluşturulamadı ({})", dest, e.what()), e);
  }
  // Given the temporary path rather than dest, which is left to the commit in save.
  wb_ = workbook_new(out_->temp_path().c_str());
  if (!wb_) throw support::Error("Excel dosyası kaydedilemedi: " + xlsx_error_text(LXW_ERROR_MEMORY_MALLOC_FAILED, dest));
}

Workbook::~Workbook() {
  // workbook_close frees the workbook even when it fails; only an unsaved one is freed here.
  if (!closed_ && wb_) lxw_workbook_free(wb_);
}

// The returned Sheet borrows a worksheet owned by the workbook, so it must not be used after save
// or after the Workbook is gone.
Sheet Workbook::add_sheet(const std::string& name) {
  lxw_worksheet* ws = workbook_add_worksheet(wb_, name.c_str());
  if (!ws) throw support::Error(xlsx_error_text(LXW_ERROR_SHEETNAME_ALREADY_USED, ""));
  return Sheet(ws);
}

// Each call adds another format to the workbook, which owns it; fetch it once per sheet and reuse
// it for the rows, as the writers below do.
lxw_format* Workbook::bold() {
  lxw_format* f = workbook_add_format(wb_);
  format_set_bold(f);
  return f;
}

lxw_format* Workbook::wrap() {
  lxw_format* f = workbook_add_format(wb_);
  format_set_text_wrap(f);
  return f;
}

void Workbook::save() {
  // Set before closing, since the close frees the workbook even on failure; otherwise the
  // destructor would free it a second time when the error below is thrown.
  closed_ = true;
  lxw_error err = workbook_close(wb_);
  if (err != LXW_NO_ERROR)
    throw support::Error("Excel dosyası kaydedilemedi: " + xlsx_error_text(err, out_->dest()));
  try {
    // Reached only when the close succeeded, so an incomplete workbook is never committed.
    out_->commit();
  } catch (const std::exception& e) {
    throw support::Error::wrap("Excel dosyası kaydedilemedi: " + std::string(e.what()), e);
  }
}

namespace {

using delivery::Delivery;

std::string opt(const std::optional<std::string>& v) { return v.value_or(""); }
// A missing count is written as 0, not as an empty cell. Conversion to double is exact up to 2^53.
double num(const std::optional<std::int64_t>& v) { return static_cast<double>(v.value_or(0)); }

std::size_t write_audit(Workbook& wb, const ListData& d) {
  Sheet s = wb.add_sheet("KVKK Denetim");
  write_headers(s, {"ID", "Kim", "İşlem", "Düğün", "Düğün ID", "Kaynak ID", "Detay", "Tarih"}, wb.bold());
  lxw_format* wrap = wb.wrap();
  lxw_row_t r = 1;
  for (const auto& e : d.audit) {
    s.text(r, 0, e.id);
    s.text(r, 1, actor_tr(e.actor));
    s.text(r, 2, audit_action_tr(e.action));
    s.text(r, 3, opt(e.wedding_label));
    s.text(r, 4, opt(e.wedding_id));
    s.text(r, 5, opt(e.resource_id));
    s.text(r, 6, e.details, wrap);
    s.text(r, 7, e.created_at);
    ++r;
  }
  // Keeps the wrapped details column at least 48 wide even when every entry is short; it must
  // precede autofit, which reads it.
  s.width(6, 48);
  s.autofit();
  return d.audit.size();
}

std::size_t write_activity(Workbook& wb, const ListData& d) {
  Sheet s = wb.add_sheet("Aktivite");
  write_headers(s, {"ID", "Düğün", "Düğün ID", "Teslimat ID", "Olay", "Mesaj", "Tarih"}, wb.bold());
  lxw_format* wrap = wb.wrap();
  lxw_row_t r = 1;
  for (const auto& e : d.activity) {
    s.text(r, 0, e.id);
    s.text(r, 1, opt(e.wedding_label));
    s.text(r, 2, opt(e.wedding_id));
    s.text(r, 3, opt(e.delivery_id));
    // The event wording depends on the labels carried in the data, not on the event type alone.
    s.text(r, 4, activity_event_tr(e.event_type, d.labels));
    s.text(r, 5, e.message, wrap);
    s.text(r, 6, e.created_at);
    ++r;
  }
  s.width(5, 48);
  s.autofit();
  return d.activity.size();
}

std::size_t write_weddings(Workbook& wb, const ListData& d) {
  Sheet s = wb.add_sheet("Düğünler");
  write_headers(s,
                {"ID", "Tarih", "Saat", "Mekan", "Salon", "Gelin", "Damat", "E-posta", "Telefon", "Durum", "Dosya",
                 "Fotoğraf", "Video", "Toplam boyut (byte)", "Kayıt tarihi"},
                wb.bold());
  lxw_row_t r = 1;
  for (const auto& w : d.weddings) {
    s.text(r, 0, w.id);
    s.text(r, 1, w.date);
    s.text(r, 2, opt(w.time));
    s.text(r, 3, w.venue);
    s.text(r, 4, opt(w.hall));
    s.text(r, 5, opt(w.bride_name));
    s.text(r, 6, opt(w.groom_name));
    s.text(r, 7, w.email_primary);
    s.text(r, 8, w.phone_primary);
    s.text(r, 9, wedding_status_tr(w.status));
    // Counts and the raw byte total are numeric cells, so they can be summed and sorted in the
    // spreadsheet.
    s.number(r, 10, num(w.file_count));
    s.number(r, 11, num(w.photo_count));
    s.number(r, 12, num(w.video_count));
    s.number(r, 13, num(w.total_size_bytes));
    s.text(r, 14, w.created_at);
    ++r;
  }
  s.autofit();
  return d.weddings.size();
}

// The order of the tests decides: a sent time wins over an error still stored beside it, so a
// delivery with both reads "Gönderildi". An empty error text does not count as a failure. Only
// then does status "sent" mean the e-mail is still pending.
std::string email_state(const Delivery& v) {
  if (v.email_sent_at) return "Gönderildi";
  if (v.email_error && !v.email_error->empty()) return "Başarısız";
  if (v.status == "sent") return "Bekliyor";
  return "—";
}

std::size_t write_deliveries(Workbook& wb, const ListData& d) {
  Sheet s = wb.add_sheet("Teslimatlar");
  write_headers(s,
                {"Düğün", "Kanal", "Durum", "Dosya sayısı", "Boyut", "İndirme sayısı", "İndirildi", "Link bitiş",
                 "E-posta durumu", "Gönderim tarihi"},
                wb.bold());
  lxw_row_t r = 1;
  for (const auto& v : d.deliveries) {
    s.text(r, 0, d.job_label(v.wedding_id));
    s.text(r, 1, channel_tr(v.channel));
    s.text(r, 2, delivery_status_tr(v));
    s.number(r, 3, num(v.file_count));
    // Written as formatted text, unlike the byte total in the weddings sheet; a missing size is
    // formatted as 0.
    s.text(r, 4, format_bytes_tr(v.zip_size.value_or(0)));
    s.number(r, 5, num(v.download_count));
    s.text(r, 6, v.downloaded_at ? "Evet" : "Hayır");
    s.text(r, 7, format_report_datetime(v.link_expires_at));
    s.text(r, 8, email_state(v));
    s.text(r, 9, format_report_datetime(v.created_at));
    ++r;
  }
  // One width per header, in the same order. This sheet skips autofit, so long content does not
  // widen a column; adding a column means extending both this array and the loop bound.
  const double widths[] = {30, 12, 24, 12, 12, 14, 10, 18, 16, 18};
  for (lxw_col_t c = 0; c < 10; ++c) s.width(c, widths[c]);
  return d.deliveries.size();
}

}  // namespace

std::size_t write_list_xlsx(const ListData& data, const std::string& dest) {
  // Declared before the workbook so that it outlives it: the cell numbers are turned into text
  // while save closes the workbook, not when they are added.
  CNumericScope scope;
  Workbook wb(dest);
  std::size_t n = 0;
  switch (data.type) {
    case ReportType::audit:
      n = write_audit(wb, data);
      break;
    case ReportType::activity:
      n = write_activity(wb, data);
      break;
    case ReportType::weddings:
      n = write_weddings(wb, data);
      break;
    case ReportType::deliveries:
      n = write_deliveries(wb, data);
      break;
  }
  // Without this call nothing is committed; if a sheet writer throws, the Workbook destructor
  // frees the unsaved workbook instead.
  wb.save();
  return n;
}

std::size_t export_report(db::DbMutex& db, std::string_view report_type, const std::string& dest) {
  auto type = parse_report_type(report_type);
  // An unknown type is rejected before the database is read or a file created. The call must not
  // return, as type is dereferenced next.
  if (!type) throw_unknown_type(report_type);
  ListData data = read_list_data(db, *type);
  return write_list_xlsx(data, dest);
}

}  // namespace vellano::reports
