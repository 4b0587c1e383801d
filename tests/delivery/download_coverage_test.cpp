// ctest-labels: delivery
#include "delivery/download_coverage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/clock.h"

namespace {

namespace cov = vellano::delivery::coverage;
namespace clk = vellano::support::clock;

// Feeds byte ranges to note_sent, which takes a link, a package identity, a first byte and a
// length, and returns true when that piece completes the file. The tracked links outlive a single
// call, so the fixture resets them before and after a test. It also sets the test clock, so expiry
// is stepped by advance() instead of by waiting. The default package is 1000 bytes, and the second
// number of the identity tells one build from another.
class Coverage : public ::testing::Test {
 protected:
  void SetUp() override {
    cov::testing::reset();
    clk::testing::set(std::chrono::system_clock::now());
  }
  void TearDown() override {
    cov::testing::reset();
    clk::testing::reset();
  }
  const cov::PackageIdentity pkg{1000, 42};
};

struct Span {
  std::uint64_t first;
  std::uint64_t length;
  bool completes;
};

// Spans of one link in the order they were sent, and whether each one completes it.
TEST_F(Coverage, SpansCompleteTheFileOnceThenStartAgain) {
  // Overlaps count once: 500-799 and then 0-599 cover 0-799, and 700-999 closes the file.
  const std::vector<std::pair<std::string, std::vector<Span>>> cases = {
      {"whole at once", {{0, 1000, true}}},
      {"tail probe, then the rest", {{900, 100, false}, {0, 900, true}}},
      {"overlapping ranges out of order", {{500, 300, false}, {0, 600, false}, {700, 300, true}}},
      {"a gap stays a gap", {{0, 499, false}, {500, 500, false}}},
      {"a length past the end is cut", {{0, 10, false}, {10, 5000, true}}},
      {"nothing sent counts nothing", {{0, 0, false}, {1000, 10, false}}},
      {"a second whole download counts again", {{0, 1000, true}, {0, 400, false}, {400, 600, true}}},
  };
  int n = 0;
  for (const auto& [name, spans] : cases) {
    SCOPED_TRACE(name);
    // Nothing is reset between cases, so a link of its own keeps their ranges apart.
    const std::string link = "link-" + std::to_string(n++);
    for (const auto& p : spans) EXPECT_EQ(cov::note_sent(link, pkg, p.first, p.length), p.completes);
  }
}

TEST_F(Coverage, LinksAndPackagesAreApart) {
  EXPECT_FALSE(cov::note_sent("a", pkg, 0, 500));
  EXPECT_FALSE(cov::note_sent("b", pkg, 500, 500));
  // A rebuilt package under the same link starts again.
  EXPECT_FALSE(cov::note_sent("a", cov::PackageIdentity{1000, 43}, 500, 500));
  // Bytes 0-499 sent under identity 42 did not count for 43; its own two halves do.
  EXPECT_TRUE(cov::note_sent("a", cov::PackageIdentity{1000, 43}, 0, 500));
}

TEST_F(Coverage, ForgottenAfterAnHourUntouched) {
  EXPECT_FALSE(cov::note_sent("a", pkg, 0, 500));
  clk::testing::advance(std::chrono::minutes(59));
  EXPECT_FALSE(cov::note_sent("a", pkg, 500, 100));
  clk::testing::advance(std::chrono::minutes(61));
  // The call after 59 minutes renewed the link, but 61 idle minutes dropped 0-599, so this tail
  // completes nothing.
  EXPECT_FALSE(cov::note_sent("a", pkg, 600, 400));
  EXPECT_FALSE(cov::note_sent("z", pkg, 0, 1));
  EXPECT_EQ(cov::tracked_links(), 2u);
  clk::testing::advance(std::chrono::hours(2));
  EXPECT_FALSE(cov::note_sent("y", pkg, 0, 1));
  EXPECT_EQ(cov::tracked_links(), 1u);
}

TEST_F(Coverage, BoundedInLinksAndSpans) {
  for (std::size_t i = 0; i < cov::kMaxLinks + 50; ++i) {
    cov::note_sent("l" + std::to_string(i), pkg, 0, 1);
    clk::testing::advance(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(cov::tracked_links(), cov::kMaxLinks);

  // Every other byte of a large file: the spans stay bounded, and the count is never
  // invented — filling the gaps afterwards cannot complete what was forgotten.
  const cov::PackageIdentity big{4 * cov::kMaxIntervals, 1};
  // Leaves 2 * kMaxIntervals separate one-byte spans, twice the limit.
  for (std::uint64_t b = 0; b < big.size; b += 2) EXPECT_FALSE(cov::note_sent("p", big, b, 1));
  bool completed = false;
  // The call stands left of ||, so it still runs once completed is true.
  for (std::uint64_t b = 1; b < big.size; b += 2) completed = cov::note_sent("p", big, b, 1) || completed;
  EXPECT_FALSE(completed);
}

}  // namespace
