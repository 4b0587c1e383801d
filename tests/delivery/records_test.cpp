// ctest-labels: delivery
#include "delivery/records.h"

#include <filesystem>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/time.h"
#include "support/clock.h"
#include "support/temp_home.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace {

namespace fs = std::filesystem;
namespace clk = vellano::support::clock;
namespace delivery = vellano::delivery;
using vellano::delivery::Delivery;
using std::chrono::hours;
using std::chrono::seconds;

const auto kNow = std::chrono::system_clock::time_point(seconds(1767225600));  // 2026-01-01T00:00:00Z

class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vellano::testing::make_temp_dir("records");
    db_.emplace((dir_ / "v.db").string());
    vellano::wedding::CreateWeddingInput in;
    in.date = "2024-06-01";
    in.venue = "Hilton";
    in.email_primary = "a@b.com";
    in.phone_primary = "+905321234567";
    job_ = vellano::wedding::repository::create_wedding(db_->conn(), in).id;
    clk::testing::set(kNow);
  }
  void TearDown() override { clk::testing::reset(); }

  void add(const std::string& id, const std::string& status, const char* link, const char* completed,
           const std::string& created) {
    db_->conn().execute(
        "INSERT INTO deliveries (id, wedding_id, channel, status, link_url, completed_at, created_at) "
        "VALUES (?1, ?2, 'email', ?3, ?4, ?5, ?6)",
        id, job_, status, link ? std::optional<std::string>(link) : std::nullopt,
        completed ? std::optional<std::string>(completed) : std::nullopt, created);
  }

  fs::path dir_;
  std::optional<vellano::db::Database> db_;
  std::string job_;
};

TEST_F(Records, LatestSentLinkPrefersTheLastCompleted) {
  add("d1", "failed", "http://x/failed", "2026-01-01T10:00:00+00:00", "2025-12-30T00:00:00+00:00");
  add("d2", "sent", "http://x/yesterday", "2025-12-31T10:00:00+00:00", "2025-12-30T01:00:00+00:00");
  add("d3", "sent", "http://x/today", "2026-01-01T09:00:00+00:00", "2025-12-30T02:00:00+00:00");
  add("d4", "sent", "   ", "2026-01-01T11:00:00+00:00", "2025-12-30T03:00:00+00:00");
  add("d5", "sent", "http://x/no-completion", nullptr, "2025-12-30T04:00:00+00:00");
  EXPECT_EQ(delivery::latest_sent_delivery_link(db_->conn(), job_), "http://x/today");
}

TEST_F(Records, LatestSentLinkWithoutCompletionTimeAndTies) {
  add("d1", "sent", "http://x/only", nullptr, "2025-12-30T00:00:00+00:00");
  EXPECT_EQ(delivery::latest_sent_delivery_link(db_->conn(), job_), "http://x/only");
  // Equal completion times: the earlier created delivery wins.
  add("d2", "sent", "http://x/older", "2026-01-01T09:00:00+00:00", "2025-12-30T01:00:00+00:00");
  add("d3", "sent", "http://x/newer", "2026-01-01T09:00:00+00:00", "2025-12-30T02:00:00+00:00");
  EXPECT_EQ(delivery::latest_sent_delivery_link(db_->conn(), job_), "http://x/older");
  EXPECT_EQ(delivery::latest_sent_delivery_link(db_->conn(), "yok"), std::nullopt);
}

TEST_F(Records, ListsAtMost200NewestFirstAndOneJobWhole) {
  for (int i = 0; i < 205; ++i) {
    add(fmt::format("d{:03}", i), "sent", "l", nullptr, fmt::format("2025-01-01T00:{:02}:{:02}+00:00", i / 60, i % 60));
  }
  const auto all = delivery::list_deliveries(db_->conn(), std::nullopt);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front().id, "d204");
  EXPECT_EQ(all.back().id, "d005");
  EXPECT_EQ(delivery::list_deliveries(db_->conn(), job_).size(), 205u);
  EXPECT_TRUE(delivery::list_deliveries(db_->conn(), std::string("yok")).empty());
}

TEST_F(Records, ReadsEveryColumnInOrderAndRefusesWrongTypes) {
  db_->conn().execute(
      std::string("INSERT INTO deliveries (") + delivery::kDeliveryColumns + ") VALUES ('d', ?1, 's', 'whatsapp', 3, 4, '/p', 'a.zip', 'http://l', 'sent', 'e', "
      "'c1', 'c2', 'c3', 5, 'c4', 'c5', 'c6', 'c7', 'lazy_zip', '[\"x\"]')",
      job_);
  // The table's own column order differs from the record's (later columns were added);
  // the reader names its columns.
  const Delivery d = delivery::get_delivery(db_->conn(), "d");
  EXPECT_EQ(d.session_id, "s");
  EXPECT_EQ(d.channel, "whatsapp");
  EXPECT_EQ(d.file_count, 3);
  EXPECT_EQ(d.zip_size, 4);
  EXPECT_EQ(d.zip_path, "/p");
  EXPECT_EQ(d.status, "sent");
  EXPECT_EQ(d.created_at, "c1");
  EXPECT_EQ(d.packaging, "lazy_zip");
  EXPECT_EQ(d.selected_file_ids, "[\"x\"]");
  EXPECT_THROW(delivery::get_delivery(db_->conn(), "yok"), vellano::db::NoRowsError);

  db_->conn().execute("UPDATE deliveries SET file_count = 'üç' WHERE id = 'd'");
  EXPECT_THROW(delivery::get_delivery(db_->conn(), "d"), vellano::db::SqliteError);
  EXPECT_THROW(delivery::list_deliveries(db_->conn(), job_), vellano::db::SqliteError);
  db_->conn().execute("UPDATE deliveries SET file_count = 3, channel = NULL WHERE id = 'd'");
  EXPECT_THROW(delivery::get_delivery(db_->conn(), "d"), vellano::db::SqliteError);
}

TEST_F(Records, DaysLeftTable) {
  struct Case {
    const char* what;
    std::optional<std::string> expires;
    std::optional<std::int64_t> size;
    std::int64_t days;
  };
  auto at = [](std::chrono::system_clock::duration d) {
    const auto s = std::chrono::duration_cast<seconds>((kNow + d).time_since_epoch()).count();
    return std::optional<std::string>(vellano::db::format_iso(s, 0));
  };
  const Case cases[] = {
      {"36 hours", at(hours(36)), std::nullopt, 2},
      {"60 hours", at(hours(60)), std::nullopt, 3},
      {"a fresh 7-day link a second later", at(hours(24 * 7) - seconds(1)), std::nullopt, 7},
      {"exactly 7 days", at(hours(24 * 7)), std::nullopt, 7},
      {"7 days and a second", at(hours(24 * 7) + seconds(1)), std::nullopt, 8},
      {"its last second", at(seconds(1)), std::nullopt, 1},
      {"expiring now", at(seconds(0)), std::nullopt, 0},
      {"expired a week ago", at(-hours(24 * 7)), std::nullopt, 0},
      {"30 days", at(hours(24 * 30)), 1, 30},
      {"other offset", std::optional<std::string>("2026-01-04T03:00:00+03:00"), std::nullopt, 3},
      {"5 GiB no expiry", std::nullopt, 5 * delivery::kGiB, 14},
      {"5 GiB less a byte", std::nullopt, 5 * delivery::kGiB - 1, 7},
      {"no size", std::nullopt, std::nullopt, 7},
      {"unreadable expiry", std::optional<std::string>("gelecek hafta"), 20 * delivery::kGiB, 21},
      {"50 GiB", std::nullopt, 50 * delivery::kGiB, 30},
  };
  for (const auto& c : cases) {
    Delivery d;
    d.link_expires_at = c.expires;
    d.zip_size = c.size;
    EXPECT_EQ(delivery::expiry_days_for_delivery(d), c.days) << c.what;
  }
  EXPECT_EQ(delivery::link_expires_iso_for_days(7), "2026-01-08T00:00:00+00:00");
}

TEST_F(Records, ReadinessTable) {
  const fs::path full = dir_ / "full.zip";
  const fs::path empty = dir_ / "empty.zip";
  vellano::testing::write_file(full, "PK");
  vellano::testing::write_file(empty, "");
  struct Case {
    const char* status;
    std::optional<std::string> path;
    std::optional<std::string> packaging;
    bool ready;
  };
  const Case cases[] = {
      {"sent", empty.string(), std::string("lazy_zip"), false},
      {"sent", full.string(), std::string("lazy_zip"), true},
      {"sent", empty.string(), std::string("zip"), true},
      {"sent", empty.string(), std::nullopt, true},
      {"failed", full.string(), std::string("zip"), false},
      {"sent", (dir_ / "gone.zip").string(), std::string("zip"), false},
      {"sent", dir_.string(), std::string("direct"), false},
      {"sent", std::string(""), std::string("zip"), false},
      {"sent", std::nullopt, std::string("zip"), false},
      {"Sent", full.string(), std::string("zip"), false},
  };
  for (const auto& c : cases) {
    Delivery d;
    d.status = c.status;
    d.zip_path = c.path;
    d.packaging = c.packaging;
    EXPECT_EQ(delivery::zip_ready_for_customer(d), c.ready) << c.status << " " << c.path.value_or("-");
  }
}

TEST_F(Records, EmailStateKeepsOrClearsTheError) {
  add("d", "sent", "l", nullptr, "2025-01-01T00:00:00+00:00");
  auto& c = db_->conn();
  delivery::set_delivery_email_status(c, "d", false, std::string("Sunucu reddetti"));
  EXPECT_EQ(delivery::get_delivery(c, "d").email_error, "Sunucu reddetti");
  delivery::set_delivery_email_status(c, "d", false, std::nullopt);
  EXPECT_EQ(delivery::get_delivery(c, "d").email_error, "Sunucu reddetti");
  EXPECT_EQ(delivery::get_delivery(c, "d").email_sent_at, std::nullopt);
  delivery::set_delivery_email_status(c, "d", true, std::nullopt);
  auto d = delivery::get_delivery(c, "d");
  EXPECT_EQ(d.email_error, std::nullopt);
  EXPECT_EQ(d.email_sent_at, "2026-01-01T00:00:00+00:00");
  delivery::set_delivery_email_status(c, "d", false, std::string("ikinci"));
  d = delivery::get_delivery(c, "d");
  EXPECT_EQ(d.email_sent_at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(d.email_error, "ikinci");
}

TEST_F(Records, DownloadColumnsOnlyWhileSent) {
  add("d", "failed", "l", nullptr, "2025-01-01T00:00:00+00:00");
  db_->conn().execute("UPDATE deliveries SET zip_path = '/z.zip' WHERE id = 'd'");
  EXPECT_THROW(delivery::get_delivery_download(db_->conn(), "d"), vellano::db::NoRowsError);
  db_->conn().execute("UPDATE deliveries SET status = 'sent' WHERE id = 'd'");
  EXPECT_EQ(delivery::get_delivery_download(db_->conn(), "d").zip_path, "/z.zip");
  db_->conn().execute("UPDATE deliveries SET zip_path = NULL WHERE id = 'd'");
  EXPECT_THROW(delivery::get_delivery_download(db_->conn(), "d"), vellano::db::SqliteError);
}

TEST(Rfc3339, ReaderTable) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> unix_seconds;
  };
  const Case cases[] = {
      {"2026-12-15T19:11:53+00:00", 1797361913},
      {"2026-12-15T22:11:53+03:00", 1797361913},
      {"2026-12-15T14:11:53-05:00", 1797361913},
      {"2026-12-15T19:11:53Z", 1797361913},
      {"2026-12-15t19:11:53.250z", 1797361913},
      {"2026-12-15 19:11:53.123456789+00:00", 1797361913},
      {"2024-02-29T00:00:00+00:00", 1709164800},
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-15T19:11:53", std::nullopt},
      {"2026-12-15T19:11:53+0300", std::nullopt},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-15T24:00:00Z", std::nullopt},
      {"2026-12-15T19:11:53.Z", std::nullopt},
      {"2026-12-15T19:11:53.1234567890Z", std::nullopt},
      {"2026-12-15T19:11:53Z ", std::nullopt},
      {"", std::nullopt},
      {"yarın", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto t = vellano::db::parse_iso(c.text);
    ASSERT_EQ(t.has_value(), c.unix_seconds.has_value()) << c.text;
    if (t) {
      EXPECT_EQ(std::chrono::floor<seconds>(t->time_since_epoch()).count(), *c.unix_seconds) << c.text;
    }
  }
  // What now_iso writes reads back to the same instant.
  const auto back = vellano::db::parse_iso(vellano::db::format_iso(1797361913, 250000000));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(back->time_since_epoch()).count(),
            1797361913250);
}

}  // namespace
