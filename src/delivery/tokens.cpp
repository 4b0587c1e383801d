/*
 * Builds and checks signed link tokens. sign joins the payload, a colon and the output of mac_hex
 * and encodes the whole; verified_payload decodes it, recomputes the MAC over the payload part and
 * compares. Both go through mac_hex and the same alphabet, so a change to either makes tokens
 * already issued fail.
 */
#include "delivery/tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unicode/utf8.h>

#include "turkish/text.h"
#include "support/utf8.h"

namespace vellano::delivery::tokens {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The inverse of kAlphabet: the offsets 26, 52, 62 and 63 follow the order of its ranges, so the
// two must change together.
int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One byte gives two characters, its low 4 bits padded with zeros: "M" (77) splits into 19 and
  // 16, which is "TQ".
  if (rest == 1) {
    const unsigned v = b(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

// "TQ" gives 12 bits: the upper 8 are "M" and the 4 left over are zero. "TR" leaves 0001 and is
// refused.
std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value_of(c);
    if (v < 0) return std::nullopt;
    // Bits already written out may shift off the top of acc; at most 12 are still unread here, so
    // nothing needed is lost.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Bits left over must be zero, or two texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string mac_hex(std::string_view key, std::string_view payload) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(payload.data()),
       payload.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 15]);
  }
  return out;
}

std::string sign(std::string_view key, std::string_view payload) {
  std::string text(payload);
  text += ':';
  text += mac_hex(key, payload);
  return base64url_encode(text);
}

std::optional<std::string> verified_payload(std::string_view key, std::string_view token) {
  if (key.empty()) return std::nullopt;
  const std::string_view t = turkish::trim_unicode_space(token);
  if (t.size() > kMaxTokenLength) return std::nullopt;
  auto text = base64url_decode(t);
  if (!text || !support::is_valid_utf8(*text)) return std::nullopt;
  // The last colon is the separator, because a payload may hold colons itself while the hex MAC
  // cannot: "a:b:" plus 64 digits gives the payload "a:b".
  const auto colon = text->rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string_view payload = std::string_view(*text).substr(0, colon);
  const std::string_view presented = std::string_view(*text).substr(colon + 1);
  const std::string expected = mac_hex(key, payload);
  // The sizes are compared first because CRYPTO_memcmp reads expected.size() bytes from both
  // sides.
  if (presented.size() != expected.size() || CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  return std::string(payload);
}

std::string trim_base(std::string_view base) {
  std::string_view b = turkish::trim_unicode_space(base);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return std::string(b);
}

}  // namespace vellano::delivery::tokens
