/*
 * Issues new links for deliveries already sent, either for one delivery on request or in a sweep
 * after the public address has changed. Both paths go through one helper that signs the link,
 * stores it with its expiry and reads the row back while the caller holds the database mutex. The
 * signing key is fetched before that mutex is taken, and a missing package is looked for after it
 * is released, because a rebuild locks the database itself. The sweep gathers the stale rows in
 * one hold and then re-issues them in separate holds, so other work can use the database in
 * between.
 */
#include "delivery/links.h"

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "activity/activity.h"
#include "db/time.h"
#include "delivery/packaging.h"
#include "delivery/records.h"
#include "delivery/server.h"
#include "delivery/signing_key.h"
#include "public_address/address.h"
#include "public_address/hosts.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/log.h"
#include "turkish/text.h"

namespace vellano::delivery {

namespace {

// Re-issues under the caller's hold of the mutex. With `expiry_unix` the link keeps that
// expiry; without it the lifetime of the size runs from now.
Delivery reissue(db::Connection& conn, const DownloadServer& server, const std::string& key,
                 const std::string& id, const std::string& base,
                 std::optional<std::int64_t> expiry_unix) {
  // Read in the same hold as the update below, so no other user of the mutex can change the status
  // between the check and the write.
  const Delivery d = get_delivery(conn, id);
  if (d.status != "sent") throw support::Error(kRefreshNotSentText);
  std::string link;
  std::string expires_text;
  std::int64_t days;
  // Both forms of the expiry must be there: the number is signed into the link, the stored text is
  // written back unchanged. Here `days` serves the activity entry only.
  if (expiry_unix && d.link_expires_at) {
    link = server.build_link_expiring_at(key, id, base, *expiry_unix);
    expires_text = *d.link_expires_at;
    days = expiry_days_for_delivery(d);
  } else {
    days = lifetime_days_for_size(d.zip_size);
    link = server.build_link(key, id, base, days);
    expires_text = link_expires_iso_for_days(days);
  }
  // Link and expiry change in one statement, so the row never pairs a new link with an old expiry.
  conn.execute("UPDATE deliveries SET link_url = ?1, link_expires_at = ?2 WHERE id = ?3", link, expires_text, id);
  // The link is already stored by now, so a failed activity entry is swallowed and does not make
  // the re-issue fail.
  try {
    activity::log_activity(conn, d.wedding_id, id, "link_refreshed", fmt::format("İndirme linki yenilendi ({} gün)", days));
  } catch (const std::exception&) {
  }
  return get_delivery(conn, id);
}

}  // namespace

bool is_stale_link(const std::string& link, const std::string& new_base) {
  // Two forms are kept: the lowercase one finds provider names in any case, while the prefix test
  // at the end compares the link in its own case.
  const std::string trimmed(turkish::trim_unicode_space(link));
  const std::string lower = turkish::unicode_lowercase(trimmed);
  if (lower.empty()) return true;
  // The provider names are looked for in the address part only: every link carries
  // "ngrok-skip-browser-warning" in its query.
  const std::string address = lower.substr(0, lower.find_first_of("?#"));
  if (address.find("ngrok") != std::string::npos || address.find(public_address::kLocaltunnelShortHost) != std::string::npos ||
      address.find("localtunnel") != std::string::npos) {
    return true;
  }
  // When old link and new base both name the relay, this test passes and the prefix test decides:
  // a move from port 4321 to 43210 still makes the link stale.
  if (address.find(public_address::kBoreRelayHost) != std::string::npos &&
      turkish::unicode_lowercase(new_base).find(public_address::kBoreRelayHost) == std::string::npos) {
    return true;
  }
  // "http://relay:4321" is no prefix of a link on "http://relay:43210".
  if (!new_base.empty() && trimmed.rfind(new_base + "/", 0) != 0) return true;
  return false;
}

Delivery refresh_delivery_link(const state::AppState& state, const std::string& delivery_id,
                               const std::string& base) {
  const std::string key = state.download_secret->get();
  Delivery d;
  {
    auto g = state.db->lock();
    d = reissue(g.conn(), *state.download_server, key, delivery_id, base, std::nullopt);
  }
  rebuild_missing_zip(state, d);
  return d;
}

std::uint32_t refresh_all_stale_delivery_links(const state::AppState& state, const std::string& new_base) {
  // The same normalised text is compared with the old links and built into the new ones; otherwise
  // a link just moved could count as stale on the next sweep.
  const std::string base = public_address::normalize_public_download_base(new_base);
  if (base.empty()) return 0;
  struct Stale {
    std::string id;
    std::optional<std::string> expires;
  };
  std::vector<Stale> stale;
  try {
    auto g = state.db->lock();
    auto st = g->prepare(
        "SELECT id, link_url, link_expires_at FROM deliveries WHERE status = 'sent' AND link_url IS NOT NULL AND "
        "link_url != ''");
    while (st.step()) {
      try {
        const std::string id = st.text(0);
        // The expiry is kept as stored text and parsed later, so a row with an unreadable expiry
        // still gets on the list.
        if (is_stale_link(st.text(1), base)) stale.push_back({id, st.opt_text(2)});
      } catch (const std::exception&) {
        // A row that cannot be read is skipped.
      }
    }
  } catch (const std::exception& e) {
    support::log_line("Teslimat linkleri okunamadı: {}", e.what());
    return 0;
  }
  if (stale.empty()) return 0;

  std::string key;
  try {
    key = state.download_secret->get();
  } catch (const std::exception& e) {
    for (const auto& s : stale) support::log_line("Teslimat linki güncellenemedi ({}): {}", s.id, e.what());
    return 0;
  }
  std::uint32_t moved = 0;
  const auto now = support::clock::now();
  for (const auto& s : stale) {
    const auto expiry = s.expires ? db::parse_iso(*s.expires) : std::nullopt;
    if (expiry && *expiry < now) continue;  // an expired link is not brought back
    std::optional<std::int64_t> expiry_unix;
    // Whole seconds, rounded down: an expiry at 12:00:00.900 is signed as 12:00:00, never later
    // than the stored one.
    if (expiry) expiry_unix = std::chrono::floor<std::chrono::seconds>(expiry->time_since_epoch()).count();
    try {
      Delivery d;
      {
        auto g = state.db->lock();
        d = reissue(g.conn(), *state.download_server, key, s.id, base, expiry_unix);
      }
      support::log_line("Teslimat linki güncellendi: {} → {}", s.id, base);
      // Counted before the package is looked at: the link has moved even if its package then
      // cannot be rebuilt.
      ++moved;
      rebuild_missing_zip(state, d);
    } catch (const std::exception& e) {
      support::log_line("Teslimat linki güncellenemedi ({}): {}", s.id, e.what());
    }
  }
  return moved;
}

}  // namespace vellano::delivery
