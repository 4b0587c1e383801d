/*
 * Makes version 4 and version 7 UUIDs from OpenSSL's random bytes and checks the shape of their
 * text. Each id starts as 16 random bytes, over which the fixed fields are written before
 * uuid_text prints them. Version 7 ids also share a last millisecond and counter under g_v7_mu,
 * which gives them one ascending order across threads. The random bytes are drawn before that lock
 * is taken.
 */
#include "support/uuid.h"

#include <openssl/rand.h>

#include <climits>
#include <cstdint>
#include <mutex>
#include <vector>

#include "support/clock.h"
#include "support/error.h"

namespace vellano::support {

void random_bytes(unsigned char* buf, std::size_t n) {
  while (n > 0) {
    // RAND_bytes takes its length as an int, so a larger request is filled in pieces.
    int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(buf, chunk) != 1) throw Error("Rastgele sayı üretilemedi");
    buf += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
}

namespace {

std::string uuid_text(const unsigned char* b) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes land at characters 8, 13, 18 and 23, the positions is_uuid_text
    // tests.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace

std::string new_uuid_v4() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  // The high half of byte 6 is the version and the top two bits of byte 8 are the variant: AB
  // becomes 4B, and C3 becomes 83.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return uuid_text(b);
}

namespace {

// The last id's milliseconds and counter; a clock that stands still or steps back keeps
// counting on from the last id, so the order holds.
std::mutex g_v7_mu;
std::uint64_t g_v7_last_ms = 0;
std::uint32_t g_v7_counter = 0;

// Lays out n version 7 ids over the 16 random bytes each one has in random.
std::vector<std::string> uuids_v7(unsigned char* random, std::size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now().time_since_epoch()).count();
  const std::uint64_t now_ms = now > 0 ? static_cast<std::uint64_t>(now) & 0xffffffffffffULL : 0;
  // The clock was read before the lock, so another thread may have moved the shared time past
  // now_ms; the counting branch below then keeps the order.
  std::lock_guard<std::mutex> lock(g_v7_mu);
  for (std::size_t k = 0; k < n; ++k) {
    unsigned char* b = random + 16 * k;
    if (now_ms > g_v7_last_ms) {
      g_v7_last_ms = now_ms;
      // A random start in the lower half leaves room to count within the millisecond.
      g_v7_counter = ((static_cast<std::uint32_t>(b[6]) << 8) | b[7]) & 0x7ff;
    } else if (++g_v7_counter > 0xfff) {
      // The 12-bit counter is full at 4095, so the next id borrows the following millisecond, even
      // ahead of the clock. Later ids count on from there until the clock overtakes it.
      ++g_v7_last_ms;
      g_v7_counter = 0;
    }
    const std::uint64_t ms = g_v7_last_ms;
    const std::uint32_t count = g_v7_counter;
    // Most significant byte first, so that comparing the text compares the time.
    for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (40 - 8 * i));
    // The counter's top four bits share a byte with the version: count 0x7a5 gives 77 a5.
    b[6] = static_cast<unsigned char>(0x70 | (count >> 8));
    b[7] = static_cast<unsigned char>(count & 0xff);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    out.push_back(uuid_text(b));
  }
  return out;
}

}  // namespace

std::string new_uuid_v7() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  return std::move(uuids_v7(b, 1).front());
}

std::vector<std::string> new_uuids_v7(std::size_t n) {
  std::vector<unsigned char> random(16 * n);
  if (n > 0) random_bytes(random.data(), random.size());
  return uuids_v7(random.data(), n);
}

bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      // Upper-case digits are refused too.
      return false;
    }
  }
  return true;
}

}  // namespace vellano::support
