// Which bytes of a package each download link has delivered, so that a download is
// counted when the customer has the whole file: one whole GET, a resume after a cut, or
// the parallel ranges of a download manager all count once, and a tail probe, a player's
// seek or a cut transfer never does.
//
// Kept in memory only and bounded: at most kMaxLinks links (the least recently used goes
// first) and kMaxIntervals separate spans per link (the smallest span is forgotten, so
// an overflow can only miss a count, never invent one); a link untouched for an hour is
// forgotten. All functions are thread-safe and take no other lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "delivery/http_server.h"
#include "state/app_state.h"

namespace vellano::delivery::coverage {

inline constexpr std::size_t kMaxLinks = 4096;
inline constexpr std::size_t kMaxIntervals = 256;

// The package a link served: its size and modification time. Another package under the
// same link (a rebuilt ZIP) starts the coverage again.
struct PackageIdentity {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// Notes that bytes [first, first + length) of the package reached the customer through
// `link`. Returns true when the link's coverage now holds every byte of the package;
// the coverage then starts again, so the next whole download counts again.
bool note_sent(const std::string& link, const PackageIdentity& package, std::uint64_t first, std::uint64_t length);

// Makes a package answer count: after sending, the bytes that went out are noted for
// `link` (a cut transfer included), and a download is recorded for the delivery
// (record_delivery_download) when they complete the package's coverage. A HEAD request
// or an answer without a file body is left alone. Call once on the answer to a GET,
// before it is sent; an after-send step already set runs first.
void count_when_whole(http::Response& res, const state::AppStateSlot& slot, const std::string& delivery_id,
                      const std::string& link);

// Links tracked now (for tests of the bounds).
std::size_t tracked_links();

#ifdef VELLANO_TEST_BUILD
namespace testing {
void reset();
}  // namespace testing
#endif

}  // namespace vellano::delivery::coverage
