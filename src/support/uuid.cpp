#include "support/uuid.h"

#include <openssl/rand.h>

#include <climits>

#include "support/error.h"

namespace vellano::support {

void random_bytes(unsigned char* buf, std::size_t n) {
  while (n > 0) {
    int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(buf, chunk) != 1) throw Error("Rastgele sayı üretilemedi");
    buf += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
}

std::string new_uuid_v4() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace vellano::support
