// The dashboard figures: waiting conversations, ready jobs, today's conversation
// deliveries, the indexed storage and the most recent conversations, computed afresh or
// served from a short-lived process-wide cache.
//
// Locks: the database mutex and the cache's own mutex. The cache mutex is never held
// while figures are computed; where both are held (invalidate_dashboard_cache called by a
// command that still holds the database mutex) the database mutex comes first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/connection.h"
#include "db/database.h"
#include "mail/link_wait.h"
#include "mail/records.h"

namespace vellano::dashboard {

// An owed link that cannot go yet, with why (mail/link_wait.h).
struct WaitingLink {
  std::string session_id;
  std::string sender_id;
  std::optional<std::string> wedding_label;
  mail::link_wait::Wait wait;
};

struct DashboardStats {
  std::int64_t pending_messages = 0;
  std::int64_t ready_weddings = 0;
  std::int64_t delivered_today = 0;
  // Job labels of the newest five of today's conversation deliveries, newest first.
  std::vector<std::string> delivered_today_labels;
  std::int64_t total_size_bytes = 0;
  // total_size_bytes / 2^30, not rounded.
  double total_size_gb = 0;
  // The first five conversations of the conversation list's order that are visible.
  std::vector<mail::MessageSession> recent_sessions;
  // The owed links of waiting conversations that cannot go yet, the latest cause first
  // (at most five). Each is counted in pending_messages.
  std::vector<WaitingLink> waiting_links;
};

// Keys in the order of the fields (a waiting link: "session_id", "sender_id",
// "wedding_label" and the keys of its wait); a total_size_gb that is not finite is written as null.
nlohmann::ordered_json to_json(const DashboardStats& s);

// The figures computed afresh, all under the database mutex, which it takes itself (the
// caller must not hold it). The counts and the size sum fall back to 0 when their query
// fails; a failure to prepare the labels or the recent-conversations query throws the
// database error.
DashboardStats fetch_dashboard_stats(db::DbMutex& db);

// The figures from the cache while they are at most 3 whole seconds old (by
// support::clock::steady_now), else computed afresh, without the cache mutex held, and
// stored with the instant of storing. A failed computation throws and leaves the cache
// as it was. The caller must not hold the database mutex.
DashboardStats get_dashboard_stats(db::DbMutex& db);

// Empties the cache. May be called with the database mutex held (never the other way
// round). Never throws.
void invalidate_dashboard_cache();

// The bounds of the current local calendar date as stored time stamps: local midnight at
// its start (inclusive) and local midnight at the start of the next date (exclusive),
// both written in UTC by db::format_iso. Reads support::clock::now() and the process time
// zone.
std::pair<std::string, std::string> today_bounds();

}  // namespace vellano::dashboard
