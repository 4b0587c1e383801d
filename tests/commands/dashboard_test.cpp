// ctest-labels: engine bridge
//
// The dashboard figures over a real database: today's conversation deliveries by the
// local calendar date, their labels, the storage sum, the recent conversations, and the
// short-lived cache with the clock frozen and moved by hand.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>

#include "app/bridge_fixture.h"
#include "dashboard/figures.h"
#include "db/time.h"
#include "support/clock.h"

namespace vellano::testing {
namespace {

using nlohmann::json;
namespace m = dashboard;
using namespace std::chrono_literals;

// The result of parse_iso is dereferenced unchecked, so pass only text that parses.
std::chrono::system_clock::time_point at(const char* iso) { return *db::parse_iso(iso); }

// Sets the process time zone for one test and puts the old one back.
class ScopedTimeZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. tzset
  // then makes the C library's local time functions take up the new zone.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // An empty old_ means TZ was unset, and it is removed again; setting it to an empty text would
  // select UTC instead of the system's zone. Nested objects unwind in reverse, so each restores
  // the zone that the one before it had set.
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Runs on a real database with helpers that write rows by plain SQL. Such writes do not clear the
// dashboard cache, which the cache tests rely on.
class Dashboard : public AppFixture {
 protected:
  // The cache outlives a single test, so figures kept from another test's database could otherwise
  // answer the first request here.
  void SetUp() override {
    AppFixture::SetUp();
    m::invalidate_dashboard_cache();
  }
  // The clock is put back as well as the cache, or a frozen time would carry over into later
  // tests.
  void TearDown() override {
    m::invalidate_dashboard_cache();
    support::clock::testing::reset();
    AppFixture::TearDown();
  }

  // The lock is held until the helper returns, so it is free again when the test asks for figures.
  void exec(const std::string& sql) {
    auto g = db->lock();
    g->exec(sql);
  }

  // A job row; a bride or groom of nullopt is stored as NULL.
  void job(const std::string& id, const std::optional<std::string>& bride, const std::optional<std::string>& groom,
           const std::string& venue = "Çırağan", const std::string& status = "pending") {
    auto g = db->lock();
    g->execute(
        "INSERT INTO weddings (id, date, venue, bride_name, groom_name, email_primary, phone_primary, status) "
        "VALUES (?1, '2025-06-14', ?2, ?3, ?4, ?5, '+905551112233', ?6)",
        id, venue, bride, groom, id + "@example.com", status);
  }

  // The one time given fills both created_at and completed_at. A session_id of nullopt is stored
  // as NULL, which marks a delivery made without a conversation.
  void delivery(const std::string& id, const std::string& wedding_id, const std::optional<std::string>& session_id,
                const std::string& completed_at, const std::string& status = "sent") {
    auto g = db->lock();
    g->execute(
        "INSERT INTO deliveries (id, wedding_id, session_id, status, created_at, completed_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
        id, wedding_id, session_id, status, completed_at);
  }

  // updated_at, by which the recent list is ordered, also fills created_at. Without a wedding_id
  // the conversation belongs to no job and has no label.
  void session(const std::string& id, const std::string& channel, const std::string& sender, const std::string& state,
               const std::string& updated_at, const std::optional<std::string>& wedding_id = std::nullopt) {
    auto g = db->lock();
    g->execute(
        "INSERT INTO message_sessions (id, channel, sender_id, wedding_id, state, attempt_count, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, ?6)",
        id, channel, sender, wedding_id, state, updated_at);
  }

  // Only the index row is written, with no file on disk, so sizes of several gigabytes cost
  // nothing.
  void file(const std::string& id, const std::string& wedding_id, std::int64_t size) {
    auto g = db->lock();
    g->execute(
        "INSERT INTO file_index (id, wedding_id, full_path, filename, extension, size_bytes, file_type, indexed_at) "
        "VALUES (?1, ?2, ?3, ?1, 'jpg', ?4, 'photo', '2025-06-14T10:00:00+00:00')",
        id, wedding_id, "/veri/" + id + ".jpg", size);
  }
};

// POSIX zone offsets are what is added to local time to get UTC, so "<+03>-3" is three hours
// ahead. Local midnight on 10 March is therefore 21:00 UTC on 9 March, and the end is the next
// local midnight.
TEST_F(Dashboard, TodaysBoundsAreLocalMidnightsWrittenInUtc) {
  ScopedTimeZone tz("<+03>-3");
  // 01:00 local on 10 March is 22:00 UTC on 9 March.
  support::clock::testing::set(at("2026-03-09T22:00:00+00:00"));
  const auto [start, end] = m::today_bounds();
  EXPECT_EQ(start, "2026-03-09T21:00:00+00:00");
  EXPECT_EQ(end, "2026-03-10T21:00:00+00:00");

  // Half a second before the end of the year: the fraction must not round up into the next day,
  // and the end bound must roll over to 2027.
  ScopedTimeZone utc("UTC0");
  support::clock::testing::set(at("2026-12-31T23:59:59.5+00:00"));
  const auto [s2, e2] = m::today_bounds();
  EXPECT_EQ(s2, "2026-12-31T00:00:00+00:00");
  EXPECT_EQ(e2, "2027-01-01T00:00:00+00:00");
}

// The day includes its start and excludes its end. Here it runs from 21:00 UTC on 9 March up to,
// but not including, 21:00 UTC on 10 March, so one of the three deliveries counts.
TEST_F(Dashboard, DeliveriesCountForTheLocalDateThreeHoursAheadOfUtc) {
  ScopedTimeZone tz("<+03>-3");
  support::clock::testing::set(at("2026-03-10T09:00:00+00:00"));  // 12:00 local
  job("j1", "Ayşe", "Mehmet");
  session("s1", "whatsapp", "905551112233", "DELIVERED", "2026-03-10T08:00:00+00:00", "j1");
  // 00:30 local today, on the previous UTC date: counts.
  delivery("d-today", "j1", "s1", "2026-03-09T21:30:00.125+00:00");
  // 23:30 local yesterday: does not.
  delivery("d-yesterday", "j1", "s1", "2026-03-09T20:30:00+00:00");
  // Exactly local midnight at the start of tomorrow: not today.
  delivery("d-tomorrow", "j1", "s1", "2026-03-10T21:00:00+00:00");
  const auto s = m::fetch_dashboard_stats(*db);
  EXPECT_EQ(s.delivered_today, 1);
  ASSERT_EQ(s.delivered_today_labels.size(), 1u);
  EXPECT_EQ(s.delivered_today_labels[0], "Ayşe & Mehmet");
}

// The count covers all six deliveries, but the labels stop at five. By completion time the order
// is d1, d2, d3, d4, d0, and d5 from 07:00 is left out. The rows are inserted in another order, so
// insertion order cannot give the expected list.
TEST_F(Dashboard, SixDeliveriesTodayGiveFiveLabelsNewestFirst) {
  support::clock::testing::set(at("2026-06-20T12:00:00+00:00"));
  ScopedTimeZone tz("UTC0");
  job("j0", "Ayşe", "Mehmet");
  job("j1", "Zeynep", std::nullopt);      // bride with no groom: "Zeynep & "
  job("j2", "", "Can", "Feriye Sarayı");  // empty bride name: the venue
  // A missing bride name gives the venue even though there is a groom, just like the empty name
  // above.
  job("j3", std::nullopt, "Ali", "Sait Halim Paşa");
  job("j4", "Elif", "Burak");
  job("j5", "Deniz", "Ozan");
  session("s", "whatsapp", "905551112233", "DELIVERED", "2026-06-20T11:00:00+00:00", "j0");
  delivery("d0", "j0", "s", "2026-06-20T08:00:00+00:00");
  delivery("d1", "j1", "s", "2026-06-20T11:00:00+00:00");
  delivery("d2", "j2", "s", "2026-06-20T10:00:00+00:00");
  delivery("d3", "j3", "s", "2026-06-20T09:30:00+00:00");
  delivery("d4", "j4", "s", "2026-06-20T09:00:00+00:00");
  delivery("d5", "j5", "s", "2026-06-20T07:00:00+00:00");
  // Not counted: made without a conversation, not sent, or another day.
  delivery("x-no-session", "j5", std::nullopt, "2026-06-20T11:30:00+00:00");
  // These two completed after d1, so if they were counted they would also appear first among the
  // labels.
  delivery("x-failed", "j5", "s", "2026-06-20T11:40:00+00:00", "failed");
  delivery("x-queued", "j5", "s", "2026-06-20T11:45:00+00:00", "queued");
  // One second before midnight, just outside the day.
  delivery("x-old", "j5", "s", "2026-06-19T23:59:59+00:00");

  const auto s = m::fetch_dashboard_stats(*db);
  EXPECT_EQ(s.delivered_today, 6);
  EXPECT_EQ(s.delivered_today_labels,
            (std::vector<std::string>{"Zeynep & ", "Feriye Sarayı", "Sait Halim Paşa", "Elif & Burak", "Ayşe & Mehmet"}));
}

// A gigabyte here is 2^30 bytes, so 3 and 2 shifted by 30 add up to exactly 5.0.
TEST_F(Dashboard, StorageSumAndGigabytes) {
  job("j", "Ayşe", "Mehmet");
  // With no files the sum must be 0, although SQL's SUM over no rows is NULL. The gigabyte figure
  // must still be a floating-point number in JSON, not an integer 0.
  auto empty = ok("get_dashboard_stats");
  EXPECT_EQ(empty["total_size_bytes"], 0);
  EXPECT_TRUE(empty["total_size_gb"].is_number_float()) << empty.dump();
  EXPECT_EQ(empty["total_size_gb"].get<double>(), 0.0);

  // The operand is widened before the shift, because 3 << 30 does not fit in a 32-bit int.
  file("f1", "j", std::int64_t{3} << 30);
  file("f2", "j", std::int64_t{2} << 30);
  auto s = m::fetch_dashboard_stats(*db);
  EXPECT_EQ(s.total_size_bytes, std::int64_t{5} << 30);
  EXPECT_EQ(s.total_size_gb, 5.0);

  exec("DELETE FROM file_index");
  file("half", "j", std::int64_t{1} << 29);
  // The rows were changed by plain SQL, so the zero figures stored by the first request could
  // still be returned without this call.
  m::invalidate_dashboard_cache();
  auto half = ok("get_dashboard_stats");
  EXPECT_EQ(half["total_size_gb"].get<double>(), 0.5);
  // The two searches meet at the same position only if the key is followed directly by 0.5, which
  // checks the printed text as well as the parsed value.
  EXPECT_EQ(half.dump().find("\"total_size_gb\":0.5"), half.dump().find("\"total_size_gb\""));
}

// Key order is part of the check: sorted keys would begin with "delivered_today" instead of
// "pending_messages".
TEST_F(Dashboard, FiguresAndTheirJsonKeys) {
  job("r1", "Ayşe", "Mehmet", "Çırağan", "ready");
  job("r2", "Elif", "Burak", "Çırağan", "ready");
  job("p", "Deniz", "Ozan", "Çırağan", "indexed");
  // Waiting: two visible ones; a delivered one is shown but not counted; a hidden e-mail
  // conversation is neither.
  session("w1", "whatsapp", "905551112233", "WEDDING_SEARCH", "2026-01-01T10:00:00+00:00");
  session("w2", "email", "musteri@example.com", "OTP_PENDING", "2026-01-01T11:00:00+00:00", "r1");
  session("w3", "whatsapp", "905551119999", "DELIVERED", "2026-01-01T12:00:00+00:00", "r2");
  session("hidden", "email", "bilgi@example.org", "WEDDING_SEARCH", "2026-01-01T13:00:00+00:00");

  auto v = ok("get_dashboard_stats");
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pending_messages", "ready_weddings", "delivered_today",
                                            "delivered_today_labels", "total_size_bytes", "total_size_gb",
                                            "recent_sessions", "waiting_links"}));
  // w1 and w2 are counted. w3 is already delivered and the hidden conversation is left out.
  EXPECT_EQ(v["pending_messages"], 2);
  EXPECT_EQ(v["ready_weddings"], 2);
  EXPECT_EQ(v["delivered_today"], 0);
  // An empty list is written as [], not as null.
  EXPECT_EQ(v["delivered_today_labels"], json::array());
  // w3 has the newest time of the three but comes last because it is delivered. The other two
  // follow newest first, w2 from 11:00 before w1 from 10:00.
  ASSERT_EQ(v["recent_sessions"].size(), 3u) << v.dump();
  EXPECT_EQ(v["recent_sessions"][0]["id"], "w2");
  EXPECT_EQ(v["recent_sessions"][0]["wedding_label"], "Ayşe & Mehmet");
  EXPECT_EQ(v["recent_sessions"][1]["id"], "w1");
  EXPECT_TRUE(v["recent_sessions"][1]["wedding_label"].is_null());
  EXPECT_EQ(v["recent_sessions"][2]["id"], "w3");
}

// The first five rows are v1, h1, v2, h2 and v3; hiding the two e-mails leaves three. Filtering
// before the cut would return v1 to v5 instead, so the list may hold fewer than five even when
// more visible conversations exist.
TEST_F(Dashboard, RecentConversationsAreCutToFiveBeforeTheVisibilityFilter) {
  // Newest first: v1, h1, v2, h2, v3, then older visible ones that must not move up.
  session("v1", "whatsapp", "905550000001", "IDLE", "2026-01-01T10:09:00+00:00");
  session("h1", "email", "reklam@example.org", "IDLE", "2026-01-01T10:08:00+00:00");
  session("v2", "whatsapp", "905550000002", "IDLE", "2026-01-01T10:07:00+00:00");
  session("h2", "email", "noreply@example.org", "WEDDING_CONFIRMED", "2026-01-01T10:06:00+00:00");
  session("v3", "whatsapp", "905550000003", "IDLE", "2026-01-01T10:05:00+00:00");
  session("v4", "whatsapp", "905550000004", "IDLE", "2026-01-01T10:04:00+00:00");
  session("v5", "whatsapp", "905550000005", "IDLE", "2026-01-01T10:03:00+00:00");
  // A delivered one updated last still comes after every other state.
  session("d", "whatsapp", "905550000006", "DELIVERED", "2026-01-01T11:00:00+00:00");
  const auto s = m::fetch_dashboard_stats(*db);
  std::vector<std::string> ids;
  for (const auto& r : s.recent_sessions) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"v1", "v2", "v3"}));
}

// Figures are reused while their age is below four seconds: at 3.9 s the old count of 1 is
// returned, and at exactly 4.0 s the count is computed again and gives 2.
TEST_F(Dashboard, CachedFiguresLastJustUnderFourSeconds) {
  support::clock::testing::set(at("2026-06-20T12:00:00+00:00"));
  job("r1", "Ayşe", "Mehmet", "Çırağan", "ready");
  EXPECT_EQ(m::get_dashboard_stats(*db).ready_weddings, 1);
  job("r2", "Elif", "Burak", "Çırağan", "ready");

  support::clock::testing::advance(2s);
  EXPECT_EQ(m::get_dashboard_stats(*db).ready_weddings, 1);
  support::clock::testing::advance(1900ms);  // 3.9 s
  EXPECT_EQ(m::get_dashboard_stats(*db).ready_weddings, 1);
  support::clock::testing::advance(100ms);  // 4.0 s
  EXPECT_EQ(m::get_dashboard_stats(*db).ready_weddings, 2);

  // The age counts from that new store, not from the first one.
  job("r3", "Deniz", "Ozan", "Çırağan", "ready");
  // Seven seconds after the first store but only three after the second, so the second store is
  // still valid.
  support::clock::testing::advance(3s);
  EXPECT_EQ(m::get_dashboard_stats(*db).ready_weddings, 2);
  // fetch_dashboard_stats never uses the cache.
  EXPECT_EQ(m::fetch_dashboard_stats(*db).ready_weddings, 3);
  // The direct computation above did not store its result either, so the cached count is still 2
  // and not 3.
  EXPECT_EQ(m::get_dashboard_stats(*db).ready_weddings, 2);
}

// The table is renamed to make one query fail partway through the figures, and renamed back before
// the second request. With the clock frozen, anything stored by the failed request would still be
// young enough to be returned.
TEST_F(Dashboard, AFailedComputationStoresNothing) {
  support::clock::testing::set(at("2026-06-20T12:00:00+00:00"));
  job("r1", "Ayşe", "Mehmet", "Çırağan", "ready");
  exec("ALTER TABLE message_sessions RENAME TO message_sessions_gone");
  auto failed = call("get_dashboard_stats");
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.error.find("message_sessions"), std::string::npos) << failed.error;
  exec("ALTER TABLE message_sessions_gone RENAME TO message_sessions");
  // Nothing was stored: the next request, still within the reuse time, computes.
  EXPECT_EQ(ok("get_dashboard_stats")["ready_weddings"], 1);
}

// Each command that changes stored text or the file index clears the cache, so the next
// request within the reuse time computes anew.
TEST_F(Dashboard, CommandsThatChangeStoredTextOrFilesClearTheCache) {
  // The clock moves only by the one second added in each step, so cached figures never reach the
  // four-second limit. New figures can then come only from a cleared cache.
  support::clock::testing::set(at("2026-06-20T12:00:00+00:00"));
  const auto folder = make_temp_dir("files");
  // The size is checked again at the end, where the total must be 1000 once the index entry has
  // been restored.
  write_file(folder / "a.jpg", std::string(1000, 'a'));
  const std::string j = ok("create_wedding", json{{"input",
                                                   {{"date", "2025-06-14"},
                                                    {"venue", "Çırağan"},
                                                    {"bride_name", "Ayşe"},
                                                    {"groom_name", "Mehmet"},
                                                    {"email_primary", "ayse@example.com"},
                                                    {"phone_primary", "+905551112233"},
                                                    {"folder_path", folder.string()}}}})["id"];
  ok("scan_wedding_folder", json{{"weddingId", j}});
  const auto files = ok("get_file_index", json{{"weddingId", j}});
  ASSERT_EQ(files.size(), 1u);
  // A separate copy of the entry is kept as plain JSON. After the delete step it is what the
  // restore step sends back, so it must be read before the steps run.
  const json entry = json::parse(files[0].dump());
  session("s1", "whatsapp", "905551112233", "WEDDING_SEARCH", "2026-06-20T11:00:00+00:00");
  session("s2", "whatsapp", "905551114444", "WEDDING_SEARCH", "2026-06-20T11:01:00+00:00");
  exec("INSERT INTO messages (id, session_id, direction, content, created_at) VALUES "
       "('m1', 's1', 'inbound', 'Merhaba', '2026-06-20T11:00:00+00:00'), "
       "('m2', 's1', 'inbound', 'Fotoğraflar', '2026-06-20T11:00:01+00:00')");

  struct Step {
    const char* what;
    std::function<void()> run;
  };
  // The order matters: the file entry must be deleted before it can be restored. The lambdas hold
  // references to entry and the fixture, so they may run only inside this test.
  const Step steps[] = {
      {"update_message", [&] { ok("update_message", json{{"messageId", "m1"}, {"content", "Selam"}}); }},
      {"delete_message", [&] { ok("delete_message", json{{"messageId", "m2"}}); }},
      {"delete_session", [&] { ok("delete_session", json{{"sessionId", "s2"}}); }},
      {"delete_file_index_entry", [&] { ok("delete_file_index_entry", json{{"fileId", entry["id"]}}); }},
      {"restore_file_index_entry", [&] { ok("restore_file_index_entry", json{{"file", entry}}); }},
  };
  bool marker = false;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Cached figures, then a change that no command reports (a ready job comes or goes):
    // the cached answer does not show it; the answer after the command is computed anew.
    ok("get_dashboard_stats");
    support::clock::testing::advance(1s);
    // The marker job is added and removed in turn. Each step thus changes the ready count by one,
    // and the same id is never inserted twice.
    marker = !marker;
    if (marker) {
      job("marker", "Deniz", "Ozan", "Çırağan", "ready");
    } else {
      exec("DELETE FROM weddings WHERE id = 'marker'");
    }
    // Must still be the cached answer, taken before the marker changed.
    const auto before = ok("get_dashboard_stats");
    step.run();
    const auto after = ok("get_dashboard_stats");
    const auto fresh = m::fetch_dashboard_stats(*db);
    // Shows that the cached answer was out of date. Without this check, a cache that stored
    // nothing would pass the comparison below.
    EXPECT_NE(before["ready_weddings"], fresh.ready_weddings);
    EXPECT_EQ(after.dump(), m::to_json(fresh).dump());
  }
  // s2 was deleted, so s1 is the one conversation left waiting.
  EXPECT_EQ(m::fetch_dashboard_stats(*db).pending_messages, 1);
  EXPECT_EQ(m::fetch_dashboard_stats(*db).total_size_bytes, 1000);
}

}  // namespace
}  // namespace vellano::testing
