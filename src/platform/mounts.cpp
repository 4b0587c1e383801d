#include "platform/mounts.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>
#include <sstream>

#include "platform/fs.h"

namespace vellano::platform::mounts {

namespace {

std::mutex g_reader_mu;
std::function<std::optional<std::vector<std::string>>()> g_reader;

std::vector<std::string> parse_table(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options ...
    std::size_t at = 0;
    std::string_view rest(line);
    for (int field = 0; field < 4; ++field) {
      at = rest.find(' ');
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + 1);
    }
    if (at == std::string_view::npos) continue;
    const std::string_view point = rest.substr(0, rest.find(' '));
    if (!point.empty()) out.push_back(unescape_field(point));
  }
  return out;
}

std::optional<std::vector<std::string>> read_table() {
  auto text = fs::read_file("/proc/self/mountinfo");
  if (!text) return std::nullopt;
  return parse_table(*text);
}

// The table as last read, kept while the kernel reports no change. An open descriptor of
// the table polls with POLLPRI after every mount or unmount since the last poll, so a
// scan that asks before and after each folder's walk reads the table only when it moved
// (reading and parsing it was a tenth of the discovery of small jobs).
struct CachedTable {
  std::mutex mu;
  int fd = -2;  // -2: not opened yet; -1: cannot be watched (every call reads the table)
  std::optional<std::vector<std::string>> table;
};

CachedTable& cached() {
  static CachedTable c;
  return c;
}

std::optional<std::vector<std::string>> watched_table() {
  CachedTable& c = cached();
  std::lock_guard<std::mutex> lock(c.mu);
  if (c.fd == -2) c.fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (c.fd < 0) return read_table();
  pollfd p{c.fd, POLLPRI, 0};
  const int ready = ::poll(&p, 1, 0);
  const bool changed = ready != 0;  // a change, or a poll that failed: read again
  if (c.table && !changed) return c.table;
  // Opened (and polled) before the read: a change during it shows at the next call.
  c.table = read_table();
  return c.table;
}

}  // namespace

std::string unescape_field(std::string_view s) {
  std::string out;
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

std::optional<std::vector<std::string>> mount_points() {
  {
    std::lock_guard<std::mutex> lock(g_reader_mu);
    if (g_reader) return g_reader();
  }
  return watched_table();
}

std::optional<std::string> mount_point_of(std::string_view canonical_path, const std::vector<std::string>& points) {
  const std::string* best = nullptr;
  for (const auto& p : points) {
    if (!fs::path_within(canonical_path, p)) continue;
    if (!best || p.size() > best->size()) best = &p;
  }
  if (!best) return std::nullopt;
  return *best;
}

#ifdef VELLANO_TEST_BUILD
namespace testing {
void set_reader(std::function<std::optional<std::vector<std::string>>()> reader) {
  std::lock_guard<std::mutex> lock(g_reader_mu);
  g_reader = std::move(reader);
}
}  // namespace testing
#endif

}  // namespace vellano::platform::mounts
