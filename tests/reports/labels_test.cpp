// ctest-labels: reports
#include "reports/labels.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "branding/presets.h"
#include "delivery/records.h"
#include "reports/tr_locale.h"
#include "wedding/records.h"

namespace vellano::reports {
namespace {

// Pins the texts that reports show for stored values: status, channel, audit, actor and event
// codes, byte sizes, dates, cut strings, job names and repaired UTF-8. Nearly every test is a
// table of inputs and expected texts run through one function, with the input printed on failure.
// The suite runs under the Turkish locale because number formatting could pick up its decimal
// comma, and the first test proves that the locale is really in force.
class Labels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(testing::enter_turkish_locale()); }
  static void TearDownTestSuite() { testing::leave_turkish_locale(); }
};

TEST_F(Labels, TheLocaleReallyIsTurkish) {
  char buf[16];
  // Under the C locale this would print "1.5". The byte-size test below would then pass without
  // showing that the formatter ignores the locale.
  std::snprintf(buf, sizeof buf, "%.1f", 1.5);
  EXPECT_STREQ(buf, "1,5");
}

TEST_F(Labels, CodeTablesMatchExactly) {
  struct Case {
    // The four code tables share this signature, so one loop can run them all.
    std::string (*fn)(std::string_view);
    const char* code;
    const char* label;
  };
  // A code that is not in its table comes back unchanged, so a new or foreign code stays visible
  // in the report. Matching is exact: "Ready" and " ready" are neither folded nor trimmed, and an
  // empty actor stays empty.
  const Case cases[] = {
      {wedding_status_tr, "pending", "Bekliyor"},
      {wedding_status_tr, "indexed", "İndekslendi"},
      {wedding_status_tr, "ready", "Hazır"},
      {wedding_status_tr, "delivered", "Teslim Edildi"},
      {wedding_status_tr, "archived", "archived"},
      {wedding_status_tr, "Ready", "Ready"},
      {wedding_status_tr, " ready", " ready"},
      {channel_tr, "whatsapp", "WhatsApp"},
      {channel_tr, "email", "E-posta"},
      {channel_tr, "sms", "sms"},
      {audit_action_tr, "delivery.send", "Teslimat gönderildi"},
      {audit_action_tr, "reminder.sent", "Hatırlatma gönderildi"},
      {audit_action_tr, "delivery.download", "Müşteri indirdi"},
      {audit_action_tr, "wedding.create", "Düğün kaydı oluşturuldu"},
      {audit_action_tr, "wedding.update", "Düğün bilgileri güncellendi"},
      {audit_action_tr, "wedding.delete", "Düğün kaydı silindi"},
      {audit_action_tr, "contact.export", "İletişim bilgisi dışa aktarıldı"},
      {audit_action_tr, "delivery_sent", "delivery_sent"},
      {actor_tr, "photographer", "Fotoğrafçı"},
      {actor_tr, "customer", "Müşteri"},
      {actor_tr, "system", "Sistem"},
      {actor_tr, "Customer", "Customer"},
      {actor_tr, "Photographer", "Photographer"},
      {actor_tr, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.code), c.label) << c.code;
}

// The event labels are the same under every preset, except the contact file's, which
// names the file that preset writes into the job folder. The stored code stays
// "contact_json_saved" everywhere.
TEST_F(Labels, ActivityEventsInEachPresetsWords) {
  struct Row {
    const char* preset;
    const char* contact_label;
  };
  // The preset name is trimmed before it is looked up, so " generic\n" counts as generic. Its case
  // still matters: "Generic" is unknown and gets the wedding words, as an empty name does.
  const Row rows[] = {
      {"wedding", "contact.json kaydedildi"},      {"photo", ".vellano.json kaydedildi"},
      {"video", ".vellano.json kaydedildi"},       {"architecture", ".vellano.json kaydedildi"},
      {"real_estate", ".vellano.json kaydedildi"}, {"generic", ".vellano.json kaydedildi"},
      {" generic\n", ".vellano.json kaydedildi"},  {"", "contact.json kaydedildi"},
      {"Generic", "contact.json kaydedildi"},
  };
  // The last two rows are not event codes: "delivery.send" belongs to the audit table and the
  // other differs in case. Both come back as they are.
  const std::pair<const char*, const char*> same[] = {
      {"delivery_sent", "Teslimat gönderildi"}, {"reminder_sent", "Hatırlatma gönderildi"},
      {"link_refreshed", "Link yenilendi"},     {"delivery_downloaded", "İndirildi"},
      {"delivery.send", "delivery.send"},       {"Contact_json_saved", "Contact_json_saved"},
  };
  for (const auto& r : rows) {
    const auto labels = branding::preset_labels(r.preset);
    EXPECT_EQ(activity_event_tr("contact_json_saved", labels), r.contact_label) << r.preset;
    for (const auto& [code, label] : same) EXPECT_EQ(activity_event_tr(code, labels), label) << r.preset << " " << code;
  }
}

TEST_F(Labels, DeliveryStatusFromTheWholeRecord) {
  struct Case {
    const char* status;
    const char* channel;
    std::optional<std::string> error;
    std::optional<std::string> sent_at;
    const char* label;
  };
  // A sent delivery reads as waiting for its e-mail only when it has a non-empty error and no
  // sending time, whatever its channel. An empty error counts as none, and a sending time
  // outweighs an earlier error.
  const Case cases[] = {
      {"queued", "email", std::nullopt, std::nullopt, "Kuyrukta"},
      {"processing", "email", std::nullopt, std::nullopt, "ZIP oluşturuluyor"},
      {"failed", "email", "x", std::nullopt, "Başarısız"},
      {"sent", "email", "timeout", std::nullopt, "ZIP hazır · e-posta bekliyor"},
      {"sent", "whatsapp", "timeout", std::nullopt, "ZIP hazır · e-posta bekliyor"},
      {"sent", "email", "", std::nullopt, "Gönderildi"},
      {"sent", "email", "timeout", "2025-06-07T18:05:00+00:00", "Gönderildi"},
      {"sent", "whatsapp", std::nullopt, std::nullopt, "Gönderildi"},
      {"Sent", "email", std::nullopt, std::nullopt, "Sent"},
  };
  for (const auto& c : cases) {
    delivery::Delivery d;
    d.status = c.status;
    d.channel = c.channel;
    d.email_error = c.error;
    d.email_sent_at = c.sent_at;
    EXPECT_EQ(delivery_status_tr(d), c.label) << c.status;
  }
}

TEST_F(Labels, BytesUseAPointAndHalfToEven) {
  // 1280 bytes are exactly 1.25 KB and give 1.2, as a tie goes to the even digit; rounding half up
  // would give 1.3. The unit is chosen before rounding, so 1048575 stays in KB and shows 1024.0
  // rather than 1.0 MB. GB is the largest unit, hence 4096.0 GB, and zero or a negative size gives
  // a dash.
  const std::pair<std::int64_t, const char*> cases[] = {
      {-5, "—"},
      {0, "—"},
      {1, "1 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {5242880, "5.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {3221225472, "3.0 GB"},
      {4398046511104, "4096.0 GB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(format_bytes_tr(n), text) << n;
}

TEST_F(Labels, ReportTimes) {
  // The wall time is shown as written and the offset is not applied: 21:05+03:00 stays 21:05.
  // Seconds are dropped, not rounded, so 18:05:59.9 gives 18:05. An offset is still required, with
  // its colon or as Z, and a fraction needs at least one digit. Text that does not parse, or names
  // an impossible day or hour, comes back trimmed. Blank input, Unicode spaces included, gives a
  // dash.
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {std::nullopt, "—"},
      {"", "—"},
      {"   \t", "—"},
      {"\u00a0\u2003", "—"},
      {"tarih değil", "tarih değil"},
      {"  tarih değil \n", "tarih değil"},
      {"  2025-01-02T03:04:05+00:00  ", "02.01.2025 03:04"},
      {"2025-06-07T18:05:59.9+00:00", "07.06.2025 18:05"},
      {"2025-06-07T21:05:00+03:00", "07.06.2025 21:05"},
      {"2025-06-07T18:05:00Z", "07.06.2025 18:05"},
      {"2025-06-07t18:05:00z", "07.06.2025 18:05"},
      {"2025-06-07 18:05:00.123456+00:00", "07.06.2025 18:05"},
      {"2025-06-07T18:05:00-05:30", "07.06.2025 18:05"},
      {"2024-02-29T10:00:00+00:00", "29.02.2024 10:00"},
      {"2025-02-29T10:00:00+00:00", "2025-02-29T10:00:00+00:00"},
      {"2025-13-01T10:00:00+00:00", "2025-13-01T10:00:00+00:00"},
      {"2025-06-07T24:00:00+00:00", "2025-06-07T24:00:00+00:00"},
      {"2025-06-07T18:05:00", "2025-06-07T18:05:00"},
      {"2025-06-07T18:05:00.+00:00", "2025-06-07T18:05:00.+00:00"},
      {"2025-06-07T18:05:00+0000", "2025-06-07T18:05:00+0000"},
      {"2025-06-07", "2025-06-07"},
      {"2025-06-07T18:05:00+00:00x", "2025-06-07T18:05:00+00:00x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(format_report_datetime(in), out) << in.value_or("(none)");
}

TEST_F(Labels, DisplayDates) {
  // Unlike the report times above, nothing is trimmed: a trailing space makes the date unreadable
  // and it comes back with the space. Short fields and days that do not exist, such as 30
  // February, also stay as they are.
  const std::pair<const char*, const char*> cases[] = {
      {"2025-06-07", "07.06.2025"}, {"07.06.2025", "07.06.2025"}, {"", ""},
      {"2025-6-7", "2025-6-7"},     {"2025-02-30", "2025-02-30"}, {"2025-06-07 ", "2025-06-07 "},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(pdf::format_display_date(in), out) << in;
}

TEST_F(Labels, TruncationCountsCodePoints) {
  // The name has 10 characters in 14 bytes, so a limit counted in bytes would cut it here.
  EXPECT_EQ(pdf::truncate_chars("Çağrı Ünal", 10), "Çağrı Ünal");
  // The ellipsis counts towards the limit: 5 leaves room for four characters and the mark.
  EXPECT_EQ(pdf::truncate_chars("Çağrı Ünal", 5), "Çağr…");
  EXPECT_EQ(pdf::truncate_chars("Çağrı Ünal", 9), "Çağrı Ün…");
  // Even a limit of 0 leaves the ellipsis to show that text was cut, while an empty text has
  // nothing to cut and stays empty.
  EXPECT_EQ(pdf::truncate_chars("abc", 0), "…");
  EXPECT_EQ(pdf::truncate_chars("", 0), "");
  EXPECT_EQ(pdf::truncate_chars("ab", 1), "…");
  // 21 characters and the ellipsis make 22. The deliveries PDF is expected to hold this same cut
  // label.
  EXPECT_EQ(pdf::truncate_chars("ZIP hazır · e-posta bekliyor", 22), "ZIP hazır · e-posta b…");
  std::string forty(40, 'x');
  EXPECT_EQ(pdf::truncate_chars(forty, 40), forty);
  EXPECT_EQ(pdf::truncate_chars(forty + "y", 40), std::string(39, 'x') + "…");
}

TEST_F(Labels, DisplayLabels) {
  // The venue is the same in each job, so "Saray" in a result shows that the fallback was taken. A
  // name that is missing, empty or only spaces counts as absent, and the "&" appears only between
  // two real names.
  auto job = [](std::optional<std::string> bride, std::optional<std::string> groom) {
    wedding::Wedding w;
    w.venue = "Saray";
    w.bride_name = std::move(bride);
    w.groom_name = std::move(groom);
    return w;
  };
  EXPECT_EQ(wedding_display_label(job("Ayşe", std::nullopt)), "Ayşe");
  EXPECT_EQ(wedding_display_label(job(std::nullopt, std::nullopt)), "Saray");
  EXPECT_EQ(wedding_display_label(job("Ayşe", "Mehmet")), "Ayşe & Mehmet");
  EXPECT_EQ(wedding_display_label(job(std::nullopt, "Mehmet")), "Mehmet");
  EXPECT_EQ(wedding_display_label(job("", "Mehmet")), "Mehmet");
  EXPECT_EQ(wedding_display_label(job("  ", "Mehmet")), "Mehmet");
  EXPECT_EQ(wedding_display_label(job("Ayşe", " ")), "Ayşe");
  EXPECT_EQ(wedding_display_label(job("", "")), "Saray");
}

TEST_F(Labels, InvalidUtf8BecomesReplacementCharacters) {
  // The literal is split because a hex escape takes every hex digit that follows, so the "b" would
  // become part of it.
  EXPECT_EQ(valid_utf8("a\xFF" "b"), "a\uFFFD" "b");
  EXPECT_EQ(valid_utf8("Düğün"), "Düğün");
  // A lead byte with no continuation byte gives a single replacement character.
  EXPECT_EQ(valid_utf8("\xC3"), "\uFFFD");
  // These three bytes would encode the surrogate U+D800, which UTF-8 forbids. Each byte is
  // replaced by itself, so three marks come out, and the overlong pair below gives two.
  EXPECT_EQ(valid_utf8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(valid_utf8("\xC0\xAF"), "\uFFFD\uFFFD");
  EXPECT_EQ(code_points("Çağrı Ünal"), 10u);
}

}  // namespace
}  // namespace vellano::reports
