/*
 * Masks registered secrets in a copy of each line, then writes the copy to standard error. The
 * secrets form one set for the whole process, behind a mutex. log_line writes after that mutex is
 * released, so a blocked standard error does not hold up register_secret.
 */
#include "support/log.h"

#include <unistd.h>

#include <cerrno>

#include <mutex>
#include <set>

namespace vellano::support {
namespace {

std::mutex& secrets_mutex() {
  static std::mutex m;
  return m;
}

// Longest first, so a secret that contains another is masked whole.
struct LongerFirst {
  bool operator()(const std::string& a, const std::string& b) const {
    // Equal lengths fall back to the text; otherwise the set would take two secrets of one length
    // for duplicates and drop the second.
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  }
};

std::set<std::string, LongerFirst>& secrets() {
  static std::set<std::string, LongerFirst> s;
  return s;
}

}  // namespace

void register_secret(std::string_view value) {
  if (value.size() < 4) return;
  std::lock_guard lock(secrets_mutex());
  secrets().emplace(value);
}

std::string redact_secrets(std::string_view line) {
  std::string out(line);
  std::lock_guard lock(secrets_mutex());
  for (const std::string& secret : secrets()) {
    std::size_t pos = 0;
    while ((pos = out.find(secret, pos)) != std::string::npos) {
      out.replace(pos, secret.size(), "***");
      pos += 3;
    }
  }
  return out;
}

void log_line(std::string_view line) {
  std::string out = redact_secrets(line);
  out.push_back('\n');
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A write may take only part of the line; the loop goes on with the rest.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace vellano::support
