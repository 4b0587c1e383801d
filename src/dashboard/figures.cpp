/*
 * Collects the dashboard figures with several queries under one hold of the database mutex and
 * keeps the last complete set in a single process-wide slot. get_dashboard_stats answers from the
 * slot while it is fresh and otherwise goes through fetch_dashboard_stats. The count and the
 * labels of today's deliveries share one condition and one pair of day bounds, so both describe
 * the same rows. to_json works on a finished set alone.
 */
#include "dashboard/figures.h"

#include <time.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "db/record_fields.h"
#include "db/time.h"
#include "mail/filter.h"
#include "mail/session_list.h"
#include "support/clock.h"
#include "wedding/label.h"

namespace vellano::dashboard {

namespace {

// Figures are reused while they are at most this many whole seconds old, i.e. for just
// under four seconds.
constexpr std::int64_t kReuseSeconds = 3;
constexpr int kLabelLimit = 5;
constexpr int kRecentLimit = 5;

struct Cache {
  std::mutex mu;
  // Empty until a first computation succeeds and again after an invalidation. The steady clock
  // keeps a change of the wall clock out of the age.
  std::optional<std::pair<std::chrono::steady_clock::time_point, DashboardStats>> entry;
};

Cache& cache() {
  static Cache c;
  return c;
}

// A count that falls back to 0 when its query fails: a figure on the dashboard must not
// take the whole dashboard down.
template <typename... Args>
std::int64_t count_or_zero(db::Connection& conn, const char* sql, const Args&... args) {
  try {
    return conn.query_row(sql, [](db::Statement& s) { return s.int64(0); }, args...);
  } catch (const std::exception&) {
    return 0;
  }
}

// Its users must name the table d and bind the day's start as ?1 and its end as ?2. A delivery
// completed exactly at midnight belongs to the new day only.
constexpr const char* kTodaysDeliveries =
    "d.status = 'sent' AND d.session_id IS NOT NULL AND d.completed_at >= ?1 AND d.completed_at < ?2";

std::vector<std::string> todays_labels(db::Connection& conn, const std::string& start, const std::string& end) {
  static const std::string sql = std::string("SELECT ") + wedding::kJobLabelSql +
                                 " FROM deliveries d JOIN weddings w ON w.id = d.wedding_id WHERE " +
                                 kTodaysDeliveries + " ORDER BY d.completed_at DESC LIMIT ?3";
  // Preparing and binding fail the computation; a row that cannot be read is left out.
  db::Statement st = conn.prepare(sql);
  // The limit applies before rows are left out below: if one of the five newest has no label, four
  // labels come back and no further row is read to fill the gap.
  st.bind(1, start).bind(2, end).bind(3, kLabelLimit);
  std::vector<std::string> labels;
  while (true) {
    try {
      if (!st.step()) break;
    } catch (const std::exception&) {
      // Stepping on after an error would make SQLite start the statement again from its first row,
      // so the loop ends here and keeps the labels already read.
      break;
    }
    if (st.is_null(0)) continue;
    try {
      labels.push_back(st.text(0));
    } catch (const std::exception&) {
    }
  }
  return labels;
}

constexpr int kWaitingLinkLimit = 5;

// The owed links that wait for a cause, of the conversations the studio sees. A failing
// read gives none: a figure must not take the whole dashboard down.
std::vector<WaitingLink> waiting_links(db::Connection& conn) {
  std::vector<WaitingLink> out;
  try {
    static const std::string sql =
        std::string("SELECT s.id, s.channel, s.sender_id, s.wedding_id, s.state, ") + wedding::kCoupleLabelSql +
        " FROM message_sessions s LEFT JOIN weddings w ON w.id = s.wedding_id WHERE s.state = 'VERIFIED' AND "
        "s.link_pending IS NOT NULL AND s.link_wait IS NOT NULL ORDER BY s.link_wait_since DESC, s.rowid DESC";
    db::Statement st = conn.prepare(sql);
    std::vector<std::pair<WaitingLink, std::optional<std::string>>> rows;
    // Filled in step with rows: index i of all three vectors belongs to the same conversation.
    std::vector<std::string> channels, states;
    while (st.step() && rows.size() < 64) {
      WaitingLink w;
      w.session_id = st.text(0);
      channels.push_back(st.text(1));
      w.sender_id = st.text(2);
      states.push_back(st.text(4));
      w.wedding_label = st.opt_text(5);
      rows.emplace_back(std::move(w), st.opt_text(3));
    }
    // Conversations that are hidden or have no wait do not use up the limit of five, since only
    // entries placed in out are counted.
    for (std::size_t i = 0; i < rows.size() && static_cast<int>(out.size()) < kWaitingLinkLimit; ++i) {
      auto& [w, job] = rows[i];
      if (!mail::filter::is_visible_customer_session(conn, w.session_id, channels[i], w.sender_id, job, states[i]))
        continue;
      const auto wait = mail::link_wait::read_wait(conn, w.session_id);
      if (!wait) continue;
      w.wait = *wait;
      out.push_back(std::move(w));
    }
  } catch (const std::exception&) {
    // All or nothing: a failure at the third candidate also drops the two found before it, so a
    // partial list is never returned.
    out.clear();
  }
  return out;
}

// SUM over an empty table is NULL, which int64 refuses; COALESCE makes that an ordinary 0 instead
// of a caught exception.
std::int64_t total_size(db::Connection& conn) {
  return count_or_zero(conn, "SELECT COALESCE(SUM(size_bytes), 0) FROM file_index");
}

}  // namespace

std::pair<std::string, std::string> today_bounds() {
  const time_t now = std::chrono::system_clock::to_time_t(support::clock::now());
  struct tm local {};
  localtime_r(&now, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  // -1 lets mktime work out whether daylight saving holds at midnight; the flag of the current
  // moment may differ on a changeover day.
  local.tm_isdst = -1;
  struct tm next = local;
  const time_t start = mktime(&local);
  // mktime normalises the overflow, so 32 January becomes 1 February. Counting by calendar day
  // instead of adding 86400 seconds keeps the end right on days of 23 or 25 hours.
  next.tm_mday += 1;
  const time_t end = mktime(&next);
  return {db::format_iso(start, 0), db::format_iso(end, 0)};
}

nlohmann::ordered_json to_json(const DashboardStats& s) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["pending_messages"] = s.pending_messages;
  o["ready_weddings"] = s.ready_weddings;
  o["delivered_today"] = s.delivered_today;
  o["delivered_today_labels"] = s.delivered_today_labels;
  o["total_size_bytes"] = s.total_size_bytes;
  o["total_size_gb"] = std::isfinite(s.total_size_gb) ? nlohmann::ordered_json(s.total_size_gb) : nlohmann::ordered_json(nullptr);
  o["recent_sessions"] = db::record_fields::to_json_list(s.recent_sessions);
  nlohmann::ordered_json links = nlohmann::ordered_json::array();
  for (const auto& w : s.waiting_links) {
    nlohmann::ordered_json one = nlohmann::ordered_json::object();
    one["session_id"] = w.session_id;
    one["sender_id"] = w.sender_id;
    one["wedding_label"] = w.wedding_label ? nlohmann::ordered_json(*w.wedding_label) : nlohmann::ordered_json(nullptr);
    nlohmann::ordered_json wait = mail::link_wait::to_json(w.wait);
    for (auto& [key, value] : wait.items()) one[key] = std::move(value);
    links.push_back(std::move(one));
  }
  o["waiting_links"] = std::move(links);
  return o;
}

DashboardStats fetch_dashboard_stats(db::DbMutex& db) {
  // Read once for both queries, so a midnight passing during the computation cannot put the count
  // and the labels on different days.
  const auto [start, end] = today_bounds();
  auto guard = db.lock();
  db::Connection& conn = guard.conn();
  DashboardStats s;
  s.pending_messages = mail::filter::count_visible_pending_sessions(conn);
  s.ready_weddings = count_or_zero(conn, "SELECT COUNT(*) FROM weddings WHERE status = 'ready'");
  static const std::string today_sql = std::string("SELECT COUNT(*) FROM deliveries d WHERE ") + kTodaysDeliveries;
  s.delivered_today = count_or_zero(conn, today_sql.c_str(), start, end);
  s.delivered_today_labels = todays_labels(conn, start, end);
  s.total_size_bytes = total_size(conn);
  // The divisor is 1073741824, so 1610612736 bytes give 1.5.
  s.total_size_gb = static_cast<double>(s.total_size_bytes) / static_cast<double>(std::int64_t{1} << 30);
  namespace sl = mail::session_list;
  s.recent_sessions =
      sl::visible_sessions(conn, sl::read_sessions_in_list_order(conn, kRecentLimit, sl::UnreadableRow::Skip));
  s.waiting_links = waiting_links(conn);
  return s;
}

DashboardStats get_dashboard_stats(db::DbMutex& db) {
  Cache& c = cache();
  {
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.entry) {
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(support::clock::steady_now() - c.entry->first);
      // A reading before the stored instant (a test clock set back) is no age at all.
      if (age.count() >= 0 && age.count() <= kReuseSeconds) return c.entry->second;
    }
  }
  // Callers that miss at the same time each compute a set, one after the other on the database
  // mutex, and the last to store wins.
  DashboardStats fresh = fetch_dashboard_stats(db);
  std::lock_guard<std::mutex> lock(c.mu);
  c.entry.emplace(support::clock::steady_now(), fresh);
  return fresh;
}

void invalidate_dashboard_cache() {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  c.entry.reset();
}

}  // namespace vellano::dashboard
