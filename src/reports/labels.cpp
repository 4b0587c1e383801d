/*
 * Turns stored codes, byte counts, timestamps and names into the text that reports print. Each
 * code label passes its own small table to one shared look-up, while the date formatters share a
 * strict digit reader and a calendar check. Input that cannot be read is handed back as text
 * instead of raising an error, so a report shows odd data rather than failing on it. Text is
 * counted and shortened by code point, never by byte.
 */
#include "reports/labels.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "delivery/records.h"
#include "support/utf8.h"
#include "turkish/text.h"
#include "wedding/records.h"

namespace vellano::reports {
namespace {

using Table = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Scans the table in order and takes the first match. The result is an owned string because the
// table built in the caller's argument lives only until that call's full expression ends.
std::string look_up(Table table, std::string_view code) {
  for (const auto& [k, v] : table)
    if (k == code) return std::string(v);
  return std::string(code);
}

// Reads exactly n ASCII digits from `at`; a sign, a blank or a short text gives false. For
// "2024-05", at 5 and n 2, it stores 5. After false, `out` may be untouched or half built, so
// callers read it only after true.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t k = 0; k < n; ++k) {
    char c = s[at + k];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Needs m in 1 to 12, since it indexes the table with m - 1. February gives 29 for 2024 and 2000,
// but 28 for 1900.
int days_in_month(int y, int m) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

// The month range is tested before the day, so days_in_month is not reached with a month outside
// its table.
bool valid_date(int y, int m, int d) { return m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, m); }

}  // namespace

std::string wedding_status_tr(std::string_view code) {
  return look_up({{"pending", "Bekliyor"}, {"indexed", "İndekslendi"}, {"ready", "Hazır"},
                  {"delivered", "Teslim Edildi"}},
                 code);
}

std::string channel_tr(std::string_view code) {
  return look_up({{"whatsapp", "WhatsApp"}, {"email", "E-posta"}}, code);
}

std::string audit_action_tr(std::string_view code) {
  return look_up({{"delivery.send", "Teslimat gönderildi"},
                  {"reminder.sent", "Hatırlatma gönderildi"},
                  {"delivery.download", "Müşteri indirdi"},
                  {"wedding.create", "Düğün kaydı oluşturuldu"},
                  {"wedding.update", "Düğün bilgileri güncellendi"},
                  {"wedding.delete", "Düğün kaydı silindi"},
                  {"contact.export", "İletişim bilgisi dışa aktarıldı"}},
                 code);
}

std::string activity_event_tr(std::string_view code, const branding::PresetLabels& labels) {
  // Kept out of the table because this text is composed at run time from the preset's label, while
  // the table holds only views of fixed text.
  if (code == "contact_json_saved") return fmt::format("{} kaydedildi", labels.contact_file);
  return look_up({{"delivery_sent", "Teslimat gönderildi"},
                  {"reminder_sent", "Hatırlatma gönderildi"},
                  {"link_refreshed", "Link yenilendi"},
                  {"delivery_downloaded", "İndirildi"}},
                 code);
}

std::string actor_tr(std::string_view actor) {
  return look_up({{"photographer", "Fotoğrafçı"}, {"customer", "Müşteri"}, {"system", "Sistem"}}, actor);
}

std::string delivery_status_tr(const delivery::Delivery& d) {
  if (d.status == "queued") return "Kuyrukta";
  if (d.status == "processing") return "ZIP oluşturuluyor";
  if (d.status == "failed") return "Başarısız";
  if (d.status == "sent") {
    // An error text counts only while there is no send time: once the mail has gone out, an older
    // error no longer changes the label.
    if (d.email_error && !d.email_error->empty() && !d.email_sent_at) return "ZIP hazır · e-posta bekliyor";
    return "Gönderildi";
  }
  return d.status;
}

// Each limit is the next power of 1024, so 1,536 gives "1.5 KB" and 5,242,880 gives "5.0 MB". GB
// is the largest unit: 2 TB reads "2048.0 GB".
std::string format_bytes_tr(std::int64_t n) {
  if (n <= 0) return "—";
  if (n < 1024) return fmt::format("{} B", n);
  auto v = static_cast<double>(n);
  if (n < 1048576) return fmt::format("{:.1f} KB", v / 1024.0);
  if (n < 1073741824) return fmt::format("{:.1f} MB", v / 1048576.0);
  return fmt::format("{:.1f} GB", v / 1073741824.0);
}

std::string format_report_datetime(const std::optional<std::string>& text) {
  std::string_view s = turkish::trim_unicode_space(text ? std::string_view(*text) : std::string_view());
  if (s.empty()) return "—";
  int y, mo, d, h, mi, sec;
  // The checks run left to right and stop at the first failure, so each size test guards the index
  // read after it. The fields sit at fixed places: year at 0, month at 5, day at 8, hour at 11,
  // minute at 14, second at 17.
  bool ok = digits(s, 0, 4, y) && s.size() > 4 && s[4] == '-' && digits(s, 5, 2, mo) && s.size() > 7 &&
            s[7] == '-' && digits(s, 8, 2, d) && s.size() > 10 && (s[10] == 'T' || s[10] == 't' || s[10] == ' ') &&
            digits(s, 11, 2, h) && s.size() > 13 && s[13] == ':' && digits(s, 14, 2, mi) && s.size() > 16 &&
            s[16] == ':' && digits(s, 17, 2, sec);
  // Index 19 is the first character after the seconds; it is used only while ok holds, when the
  // text has at least 19 characters.
  std::size_t i = 19;
  if (ok && i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // A point must be followed by at least one digit, so "10:00:00.Z" is refused.
    ok = i > start;
  }
  // The offset is mandatory and must end the text. "2024-05-01T10:00:00" without one falls to the
  // last branch and is returned as text.
  if (ok && i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ok = i + 1 == s.size();
  } else if (ok && i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // An offset such as "+03:00" takes six characters counted from its sign, hence i + 6 must
    // equal the length.
    ok = digits(s, i + 1, 2, oh) && i + 3 < s.size() && s[i + 3] == ':' && digits(s, i + 4, 2, om) &&
         i + 6 == s.size() && oh < 24 && om < 60;
  } else {
    ok = false;
  }
  // The numbers are looked at only when ok holds, as a failed parse can leave them unset. Second
  // 60 is let through for leap seconds.
  ok = ok && valid_date(y, mo, d) && h < 24 && mi < 60 && sec <= 60;
  if (!ok) return std::string(s);
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}", d, mo, y, h, mi);
}

std::string wedding_display_label(const wedding::Wedding& w) {
  // Trimming serves only this test; the label prints the name as stored.
  auto named = [](const std::optional<std::string>& v) { return v && !turkish::trim_unicode_space(*v).empty(); };
  bool bride = named(w.bride_name), groom = named(w.groom_name);
  if (bride && groom) return *w.bride_name + " & " + *w.groom_name;
  if (bride) return *w.bride_name;
  if (groom) return *w.groom_name;
  return w.venue;
}

std::string valid_utf8(std::string_view text) { return support::valid_utf8(text, support::Utf8Repair::per_byte); }

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  // Counts each byte that is not a UTF-8 continuation byte (binary 10xxxxxx), so the two bytes of
  // "ş" count once.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace vellano::reports

namespace vellano::reports::pdf {

std::string format_display_date(std::string_view text) {
  int y, m, d;
  // The length test comes first and makes the direct reads of text[4] and text[7] valid.
  if (text.size() == 10 && digits(text, 0, 4, y) && text[4] == '-' && digits(text, 5, 2, m) && text[7] == '-' &&
      digits(text, 8, 2, d) && valid_date(y, m, d))
    return fmt::format("{:02}.{:02}.{:04}", d, m, y);
  return std::string(text);
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  if (code_points(text) <= n) return std::string(text);
  if (n == 0) return "…";
  std::size_t kept = 0, i = 0;
  // One place is kept for the "…": "İstanbul" with n 5 becomes "İsta…". The return for n == 0
  // above keeps n - 1 from wrapping round to a huge count.
  while (i < text.size() && kept < n - 1) {
    // Steps over a lead byte and then its continuation bytes, so i rests on a character boundary
    // whenever the outer loop ends.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++kept;
  }
  return std::string(text.substr(0, i)) + "…";
}

}  // namespace vellano::reports::pdf
