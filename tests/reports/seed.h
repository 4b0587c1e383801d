// A report database seeded with plain SQL: Turkish letters, a blank bride, a delivery of
// a deleted job, 250 deliveries, 5,001 audit rows, texts that look like formulas, a 0xFF
// byte and a venue holding "&" and "<".
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>

#include "db/database.h"
#include "support/temp_home.h"

namespace vellano::testing {

// No row in weddings carries this id, so the tests expect the 36-character id itself where a
// couple's names would stand.
inline const std::string kDeletedJobId = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
// The SQL in seed_reports spells this venue (w-2) and the next one (w-5) out again, so a change
// here has to be made there too.
inline const std::string kHostileVenue = "A & B <b>";
inline const std::string kLongVenue = "Boğaziçi Manzaralı Kır Düğünü Bahçesi";

// The seeding functions create no tables, so opening the database must already leave the schema in
// place. Callers share ownership of the mutex and reach the connection through its lock.
inline db::SharedDb open_report_db(const std::string& prefix = "rdb") {
  auto path = make_temp_dir(prefix) / "vellano.db";
  return std::make_shared<db::DbMutex>(db::Database(path.string()));
}

// Gives the moment i seconds after midnight on 1 March 2025: stamp(5000) is
// 2025-03-01T01:23:20+00:00. The zero padding makes text order equal time order. Valid for i from
// 0 to 2678399; beyond that the day passes 31.
inline std::string stamp(int i) {
  return fmt::format("2025-03-{:02}T{:02}:{:02}:{:02}+00:00", 1 + i / 86400, (i / 3600) % 24, (i / 60) % 60, i % 60);
}

// Weddings go in first because the later rows name them. The deliveries table ends up with one row
// more than asked for, the orphan, unless zero is asked for. ac-1 names d-0001, which exists from
// two deliveries on.
inline void seed_reports(db::Connection& c, int deliveries = 250, int audits = 5001) {
  c.exec(R"sql(
INSERT INTO weddings (id, date, time, venue, hall, bride_name, groom_name, email_primary, phone_primary, status, created_at, updated_at) VALUES
 ('w-1', '2025-06-07', '18:00', 'Çırağan Sarayı', 'Büyük Salon', 'Ayşe', 'Mehmet Öztürk', 'ayse@example.com', '+905321112233', 'ready', '2025-01-01T10:00:00+00:00', '2025-01-01T10:00:00+00:00'),
 ('w-2', '2025-05-01', NULL, 'A & B <b>', NULL, '', 'Şükrü Ünal', 'sukru@example.com', '+905321112234', 'delivered', '2025-01-02T10:00:00+00:00', '2025-01-02T10:00:00+00:00'),
 ('w-3', '2025-04-01', NULL, '=HYPERLINK("http://x","y")', NULL, '+90 555', '-Ali', '@saldiri', '=1+1', 'pending', '2025-01-03T10:00:00+00:00', '2025-01-03T10:00:00+00:00'),
 ('w-4', '2025-03-01', NULL, 'yer tutucu', NULL, NULL, NULL, 'k@example.com', '+905321112235', 'archived', '2025-01-04T10:00:00+00:00', '2025-01-04T10:00:00+00:00'),
 ('w-5', '2025-02-01', NULL, 'Boğaziçi Manzaralı Kır Düğünü Bahçesi', NULL, NULL, 'İsmail', 'i@example.com', '+905321112236', 'indexed', '2025-01-05T10:00:00+00:00', '2025-01-05T10:00:00+00:00');
INSERT INTO file_index (id, wedding_id, full_path, filename, extension, size_bytes, file_type, indexed_at) VALUES
 ('f-1', 'w-1', '/x/a.jpg', 'a.jpg', 'jpg', 1000, 'photo', '2025-01-01T10:00:00+00:00'),
 ('f-2', 'w-1', '/x/b.jpg', 'b.jpg', 'jpg', 2000, 'photo', '2025-01-01T10:00:00+00:00'),
 ('f-3', 'w-1', '/x/c.mp4', 'c.mp4', 'mp4', 5000, 'video', '2025-01-01T10:00:00+00:00');
)sql");
  // The fourth venue carries a byte that is no UTF-8 (as a restored backup may).
  c.execute("UPDATE weddings SET venue = ?1 WHERE id = 'w-4'", std::string("Kötü\xFF bayt"));
  // One transaction holds the whole loop; otherwise SQLite would commit after each insert.
  c.exec("BEGIN");
  {
    auto st = c.prepare(
        "INSERT INTO deliveries (id, wedding_id, channel, file_count, zip_size, status, created_at, download_count, "
        "downloaded_at, link_expires_at, email_sent_at, email_error) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
        "?11, ?12)");
    // Even rows belong to w-2 and odd ones to w-1; multiples of 3 go by WhatsApp. Row 6 is thus
    // d-0006 of w-2, by WhatsApp, with 6 % 4 = 2 downloads.
    for (int i = 0; i < deliveries; ++i) {
      // A stepped SQLite statement takes no new bindings until it is reset.
      st.reset();
      st.bind_all(fmt::format("d-{:04}", i), std::string(i % 2 ? "w-1" : "w-2"), std::string(i % 3 ? "email" : "whatsapp"),
                  std::int64_t{3}, std::int64_t{1536}, std::string("sent"), stamp(i), std::int64_t{i % 4}, nullptr,
                  std::string("2025-07-01T00:00:00+00:00"), stamp(i), nullptr);
      st.run();
    }
  }
  c.exec("COMMIT");
  // With zero deliveries the orphan is left out too, so a caller can get a truly empty table.
  if (deliveries > 0) {
    c.exec("PRAGMA foreign_keys = OFF");
    c.execute(
        "INSERT INTO deliveries (id, wedding_id, channel, status, created_at, email_error) VALUES ('d-orphan', ?1, "
        "'email', 'sent', '2026-01-01T00:00:00+00:00', 'timeout')",
        kDeletedJobId);
    c.exec("PRAGMA foreign_keys = ON");
  }
  c.exec("BEGIN");
  {
    auto st = c.prepare(
        "INSERT INTO audit_log (id, actor, action, wedding_id, resource_id, details, created_at) VALUES (?1, ?2, ?3, ?4, "
        "?5, ?6, ?7)");
    for (int i = 0; i < audits; ++i) {
      st.reset();
      // The last row holds the formula text and the one before it 41 letters: rows 5000 and 4999
      // of the default 5001.
      std::string details = i == audits - 1 ? "=SUM(A1:A9)" : i == audits - 2 ? std::string(41, 'd') : "Kayıt güncellendi";
      std::optional<std::string> job = i % 2 ? std::optional<std::string>("w-1") : std::nullopt;
      st.bind_all(fmt::format("a-{:05}", i), std::string(i % 5 ? "photographer" : "sistem"),
                  std::string(i % 3 ? "wedding.update" : "delivery_sent"), job, std::optional<std::string>("r-1"), details,
                  stamp(i));
      st.run();
    }
  }
  c.exec("COMMIT");
  c.exec(R"sql(
INSERT INTO activity_log (id, wedding_id, delivery_id, event_type, message, created_at) VALUES
 ('ac-1', 'w-1', 'd-0001', 'link_refreshed', '@komut çalıştır', '2025-06-07T18:05:00+00:00'),
 ('ac-2', NULL, NULL, 'delivery_sent', '-Teslimat iletildi', '2025-06-06T18:05:00+00:00'),
 ('ac-3', 'w-2', NULL, 'custom_event', '+ek bilgi', '2025-06-05T18:05:00+00:00');
)sql");
}

}  // namespace vellano::testing
