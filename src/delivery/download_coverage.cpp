/*
 * Turns the byte ranges sent for a link into one count per completed package. count_when_whole
 * reads the package's size and mtime from the open file and wraps the response's on_sent step.
 * Once the body has gone out, that step passes the range to note_sent, which merges it into the
 * link's spans and reports completion. The link table is shared by all threads under one mutex,
 * and expiry happens inside note_sent rather than on a timer.
 */
#include "delivery/download_coverage.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "delivery/download.h"
#include "support/clock.h"

namespace vellano::delivery::coverage {

namespace {

constexpr auto kForgetAfter = std::chrono::hours(1);
constexpr auto kSweepEvery = std::chrono::minutes(1);

struct Coverage {
  PackageIdentity package;
  // Disjoint, non-touching spans: first byte → one past the last byte.
  std::map<std::uint64_t, std::uint64_t> spans;
  std::chrono::steady_clock::time_point last_used;
};

struct Table {
  std::mutex mu;
  std::unordered_map<std::string, Coverage> links;
  std::chrono::steady_clock::time_point last_sweep;
};

Table& table() {
  static Table t;
  return t;
}

// upper_bound finds the first span starting after begin, so only the span before it can already
// reach begin. With [0,100) and [200,300) held, adding [100,200) steps back to the first, absorbs
// both and stores [0,300).
void add_span(std::map<std::uint64_t, std::uint64_t>& spans, std::uint64_t begin, std::uint64_t end) {
  // Joins every span that overlaps or touches [begin, end).
  auto it = spans.upper_bound(begin);
  if (it != spans.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= begin) it = prev;
  }
  while (it != spans.end() && it->first <= end) {
    begin = std::min(begin, it->first);
    end = std::max(end, it->second);
    it = spans.erase(it);
  }
  spans.emplace(begin, end);
  // One call adds at most one span, so dropping one restores the bound; it may be the span just
  // added.
  if (spans.size() > kMaxIntervals) {
    auto smallest = spans.begin();
    for (auto p = spans.begin(); p != spans.end(); ++p) {
      if (p->second - p->first < smallest->second - smallest->first) smallest = p;
    }
    spans.erase(smallest);
  }
}

}  // namespace

bool note_sent(const std::string& link, const PackageIdentity& package, std::uint64_t first, std::uint64_t length) {
  if (package.size == 0 || length == 0 || first >= package.size) return false;
  // Clamping against size - first avoids overflow in first + length; the check above keeps that
  // subtraction from wrapping.
  const std::uint64_t end = first + std::min(length, package.size - first);
  const auto now = support::clock::steady_now();
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);

  if (now - t.last_sweep >= kSweepEvery) {
    t.last_sweep = now;
    for (auto it = t.links.begin(); it != t.links.end();) {
      it = now - it->second.last_used >= kForgetAfter ? t.links.erase(it) : std::next(it);
    }
  }

  auto it = t.links.find(link);
  // Expiry is tested here too, since a sweep up to a minute ago may have left this entry in place.
  if (it != t.links.end() && (now - it->second.last_used >= kForgetAfter ||
                              it->second.package.size != package.size ||
                              it->second.package.mtime_ns != package.mtime_ns)) {
    t.links.erase(it);
    it = t.links.end();
  }
  if (it == t.links.end()) {
    if (t.links.size() >= kMaxLinks) {
      auto oldest = t.links.begin();
      for (auto p = t.links.begin(); p != t.links.end(); ++p) {
        if (p->second.last_used < oldest->second.last_used) oldest = p;
      }
      t.links.erase(oldest);
    }
    it = t.links.emplace(link, Coverage{package, {}, now}).first;
  }

  Coverage& c = it->second;
  c.last_used = now;
  add_span(c.spans, first, end);
  // Touching spans are always joined, so full coverage can only be a single span starting at 0.
  const bool whole = c.spans.size() == 1 && c.spans.begin()->first == 0 && c.spans.begin()->second >= package.size;
  // This leaves c dangling, so whole is worked out first.
  if (whole) t.links.erase(it);
  return whole;
}

void count_when_whole(http::Response& res, const state::AppStateSlot& slot, const std::string& delivery_id,
                      const std::string& link) {
  if (!res.file) return;
  struct stat st {};
  if (::fstat(res.file->fd, &st) != 0) return;
  const PackageIdentity package{static_cast<std::uint64_t>(st.st_size),
                                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  auto before = std::move(res.on_sent);
  res.on_sent = [before = std::move(before), package, slot, delivery_id, link](const http::SentBody& sent) {
    if (before) before(sent);
    // A HEAD answer, or a transfer cut before its first body byte, arrives here with zero bytes.
    if (sent.bytes == 0) return;
    if (!note_sent(link, package, sent.offset, sent.bytes)) return;
    // note_sent has released the table's mutex by now, so the database work does not hold up other
    // links.
    if (auto state = state::state_from_slot(slot)) record_delivery_download(*state->db, delivery_id);
  };
}

std::size_t tracked_links() {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.links.size();
}

#ifdef VELLANO_TEST_BUILD
namespace testing {
void reset() {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.links.clear();
  t.last_sweep = {};
}
}  // namespace testing
#endif

}  // namespace vellano::delivery::coverage
