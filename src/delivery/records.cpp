#include "delivery/records.h"

#include <fmt/format.h>

#include <chrono>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "db/file_types.h"
#include "db/record_fields.h"
#include "db/time.h"
#include "platform/fs.h"
#include "scanner/records.h"
#include "support/clock.h"
#include "support/log.h"
#include "turkish/text.h"

namespace vellano::delivery {

namespace {

using db::record_fields::field;

struct DeliveryTable {
  using Record = Delivery;
  using R = Delivery;
  static constexpr const char* kName = "Delivery";
  static constexpr auto kFields = std::make_tuple(
      field("id", &R::id), field("wedding_id", &R::wedding_id), field("session_id", &R::session_id),
      field("channel", &R::channel), field("file_count", &R::file_count), field("zip_size", &R::zip_size),
      field("zip_path", &R::zip_path), field("download_filename", &R::download_filename),
      field("link_url", &R::link_url), field("status", &R::status), field("error_msg", &R::error_msg),
      field("created_at", &R::created_at), field("completed_at", &R::completed_at),
      field("downloaded_at", &R::downloaded_at), field("download_count", &R::download_count),
      field("link_expires_at", &R::link_expires_at), field("reminder_sent_at", &R::reminder_sent_at),
      field("email_sent_at", &R::email_sent_at), field("email_error", &R::email_error),
      field("packaging", &R::packaging), field("selected_file_ids", &R::selected_file_ids));
};

}  // namespace

nlohmann::ordered_json to_json(const Delivery& v) { return db::record_fields::write<DeliveryTable>(v); }

Delivery map_delivery_row(const db::Statement& r) {
  return db::record_fields::read_row<DeliveryTable>(r);
}

Delivery get_delivery(db::Connection& conn, const std::string& id) {
  return conn.query_row(fmt::format("SELECT {} FROM deliveries WHERE id = ?1", kDeliveryColumns),
                        [](db::Statement& st) { return map_delivery_row(st); }, id);
}

std::vector<Delivery> list_deliveries(db::Connection& conn, const std::optional<std::string>& wedding_id) {
  std::vector<Delivery> out;
  if (wedding_id) {
    auto st = conn.prepare(
        fmt::format("SELECT {} FROM deliveries WHERE wedding_id = ?1 ORDER BY created_at DESC", kDeliveryColumns));
    st.bind(1, *wedding_id);
    while (st.step()) out.push_back(map_delivery_row(st));
  } else {
    auto st = conn.prepare(fmt::format("SELECT {} FROM deliveries ORDER BY created_at DESC LIMIT 200", kDeliveryColumns));
    while (st.step()) out.push_back(map_delivery_row(st));
  }
  return out;
}

bool created_before(std::string_view stamp, std::chrono::year_month_day day) {
  const std::string_view t = turkish::trim_unicode_space(stamp);
  if (t.size() < 10) return false;
  const auto date = db::parse_date(t.substr(0, 10));
  return date && *date < day;
}

std::vector<Delivery> list_deliveries_since(db::Connection& conn, std::chrono::year_month_day cutoff) {
  const std::string day = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(cutoff.year()),
                                      static_cast<unsigned>(cutoff.month()), static_cast<unsigned>(cutoff.day()));
  // The query leaves out only stamps that begin with a date earlier than the cutoff whose
  // day is 01-28 and month 01-12, so surely a real date: nothing it drops could stay.
  // created_before then decides the rest exactly (a 29th to 31st, "2025-02-30", a stamp
  // after white space). A NULL stamp is selected so that its row fails as in the list.
  auto st = conn.prepare(fmt::format(
      "SELECT {} FROM deliveries WHERE created_at IS NULL OR NOT (substr(created_at, 1, 10) GLOB "
      "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' AND substr(created_at, 1, 10) < ?1 AND "
      "substr(created_at, 6, 2) BETWEEN '01' AND '12' AND substr(created_at, 9, 2) BETWEEN '01' AND '28') "
      "ORDER BY created_at DESC, rowid DESC",
      kDeliveryColumns));
  st.bind(1, day);
  std::vector<Delivery> out;
  while (st.step()) {
    Delivery d = map_delivery_row(st);
    if (!created_before(d.created_at, cutoff)) out.push_back(std::move(d));
  }
  return out;
}

std::optional<std::string> latest_sent_delivery_link(db::Connection& conn, const std::string& wedding_id) {
  std::vector<Delivery> all;
  try {
    all = list_deliveries(conn, wedding_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const Delivery* best = nullptr;
  for (const Delivery& d : all) {
    if (d.status != "sent" || !d.link_url || turkish::trim_unicode_space(*d.link_url).empty()) continue;
    if (!best) {
      best = &d;
      continue;
    }
    // Later in the list (created earlier) wins a tie, so ">=" moves on equal values.
    if (d.completed_at && (!best->completed_at || *d.completed_at >= *best->completed_at)) {
      best = &d;
    } else if (!d.completed_at && !best->completed_at) {
      best = &d;
    }
  }
  if (!best) return std::nullopt;
  return best->link_url;
}

std::int64_t lifetime_days_for_size(std::optional<std::int64_t> size) {
  const std::int64_t s = size && *size > 0 ? *size : 0;
  if (s >= 50 * kGiB) return 30;
  if (s >= 20 * kGiB) return 21;
  if (s >= 5 * kGiB) return 14;
  return 7;
}

std::string link_expires_iso_for_days(std::int64_t days) {
  const auto t = support::clock::now() + std::chrono::seconds(days * 86400);
  const auto since = t.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  return db::format_iso(secs.count(), static_cast<std::uint32_t>(nanos));
}

std::int64_t expiry_days_for_delivery(const Delivery& d) {
  if (d.link_expires_at) {
    if (auto expiry = db::parse_iso(*d.link_expires_at)) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(*expiry - support::clock::now()).count();
      if (left <= 0) return 0;
      return (left + 86399) / 86400;
    }
  }
  if (!d.zip_size) return 7;
  return lifetime_days_for_size(d.zip_size);
}

bool zip_ready_for_customer(const Delivery& d) {
  if (d.status != "sent" || !d.zip_path || d.zip_path->empty()) return false;
  const auto meta = platform::fs::stat_path(*d.zip_path);
  if (!meta || meta->kind != platform::fs::Kind::regular) return false;
  if (d.packaging && *d.packaging == "lazy_zip") return meta->size > 0;
  return true;
}

void set_delivery_email_status(db::Connection& conn, const std::string& id, bool sent,
                               const std::optional<std::string>& error) {
  if (sent) {
    conn.execute("UPDATE deliveries SET email_sent_at = ?1, email_error = NULL WHERE id = ?2", db::now_iso(), id);
  } else if (error) {
    conn.execute("UPDATE deliveries SET email_error = ?1 WHERE id = ?2", *error, id);
  }
}

std::pair<std::int64_t, std::int64_t> count_package_media(const std::vector<scanner::FileIndexEntry>& files) {
  std::pair<std::int64_t, std::int64_t> out{0, 0};
  for (const auto& f : files) {
    if (f.file_type == db::file_types::kPhoto) ++out.first;
    if (f.file_type == db::file_types::kVideo) ++out.second;
  }
  return out;
}

std::pair<std::int64_t, std::int64_t> package_counts(db::Connection& conn, const std::string& delivery_id) {
  struct Stored {
    std::string wedding_id;
    std::optional<std::int64_t> photos, videos;
    std::optional<std::string> selection;
  };
  const Stored d = conn.query_row(
      "SELECT wedding_id, photo_count, video_count, selected_file_ids FROM deliveries WHERE id = ?1",
      [](db::Statement& st) { return Stored{st.text(0), st.opt_int64(1), st.opt_int64(2), st.opt_text(3)}; },
      delivery_id);
  if (d.photos && d.videos) return {*d.photos, *d.videos};
  std::unordered_set<std::string> chosen;
  if (d.selection) {
    const auto ids = nlohmann::json::parse(*d.selection, nullptr, false);
    if (ids.is_array()) {
      for (const auto& id : ids) {
        if (id.is_string()) chosen.insert(id.get<std::string>());
      }
    }
  }
  std::pair<std::int64_t, std::int64_t> out{0, 0};
  if (chosen.empty()) return out;
  auto st = conn.prepare("SELECT id, file_type FROM file_index WHERE wedding_id = ?1");
  st.bind(1, d.wedding_id);
  while (st.step()) {
    if (!chosen.count(st.text(0))) continue;
    const std::string type = st.opt_text(1).value_or("");
    if (type == db::file_types::kPhoto) ++out.first;
    if (type == db::file_types::kVideo) ++out.second;
  }
  return out;
}

DeliveryDownload get_delivery_download(db::Connection& conn, const std::string& id) {
  return conn.query_row(
      "SELECT zip_path, wedding_id, download_filename, packaging FROM deliveries WHERE id = ?1 AND status = 'sent'",
      [](db::Statement& st) {
        return DeliveryDownload{st.text(0), st.text(1), st.opt_text(2), st.opt_text(3)};
      },
      id);
}

void mark_failed(db::DbMutex& db, const std::string& id, const std::string& error_msg) {
  try {
    auto g = db.lock();
    g->execute("UPDATE deliveries SET status = 'failed', error_msg = ?1, completed_at = ?2 WHERE id = ?3", error_msg,
               db::now_iso(), id);
  } catch (const std::exception& e) {
    support::log_line("Teslimat durumu yazılamadı ({}): {}", id, e.what());
  }
}

}  // namespace vellano::delivery
