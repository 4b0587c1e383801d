// Re-issuing delivery links: one delivery's link with a fresh lifetime, or every sent
// link that no longer fits the current public address.
#pragma once

#include <cstdint>
#include <string>

#include "delivery/records.h"
#include "state/app_state.h"

namespace vellano::delivery {

inline constexpr const char* kRefreshNotSentText = "Yalnızca gönderilmiş teslimatların linki yenilenebilir.";

// Whether a sent link must move to `new_base` (already normalised): it is blank, its
// address (before the query) names ngrok or localtunnel, or the bore relay while the new
// base does not, or it does not begin with the new base followed by "/". Pure.
bool is_stale_link(const std::string& link, const std::string& new_base);

// A new link for a "sent" delivery on `base`, valid for the lifetime of its size from
// now; the link, its expiry and an activity entry are written, and the delivery is read
// back. Other statuses fail with kRefreshNotSentText; database errors pass unchanged. A
// ZIP delivery whose package is gone from disk is then rebuilt in the background. Takes
// the signing key first, then holds the database mutex for the whole re-issue: the
// caller must not hold it.
Delivery refresh_delivery_link(const state::AppState& state, const std::string& delivery_id,
                               const std::string& base);

// Moves every stale sent link to `new_base` (normalised first; empty: nothing, 0). A link
// keeps its stored expiry (a link that has expired is left alone); one without a readable
// expiry gets the lifetime of its size from now. Failures are logged per delivery and the
// rest go on. Returns how many moved. The caller must not hold the mutex.
std::uint32_t refresh_all_stale_delivery_links(const state::AppState& state, const std::string& new_base);

}  // namespace vellano::delivery
