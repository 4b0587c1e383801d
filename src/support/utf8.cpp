/*
 * Checks, decodes and repairs UTF-8 on top of one scanner, sequence_at, whose sign tells
 * well-formed from ill-formed and whose size tells how far to move. That size is at least one, so
 * the loops here advance on bad input too. The scanner reads its first byte unchecked: callers
 * must pass an index below the size.
 */
#include "support/utf8.h"

namespace vellano::support {

namespace {

// Length of the well-formed sequence at s[i], or the negative length of the maximal
// ill-formed subpart starting there (at least one byte).
int sequence_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  int need;
  // Bounds for the second byte only. They are narrowed below to shut out overlong forms (after E0
  // and F0), surrogates (after ED) and values above U+10FFFF (after F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  int got = 0;
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -(1 + got);
    unsigned char cc = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The offending byte is not counted, as it may start a sequence of its own: E2 82 41 gives -2,
    // and the scan resumes at 41.
    if (cc < l || cc > h) return -(1 + got);
    ++got;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    int n = sequence_at(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

CodePointAt code_point_at(std::string_view bytes, std::size_t at) {
  const int n = sequence_at(bytes, at);
  if (n < 0) return {-1, at + static_cast<std::size_t>(-n)};
  const auto b = [&](int k) { return static_cast<std::int32_t>(static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(k)])); };
  // The lead byte gives its low bits, then each further byte adds six: E2 82 AC goes 0x2, 0x82,
  // 0x20AC.
  std::int32_t value = n == 1 ? b(0) : n == 2 ? (b(0) & 0x1F) : n == 3 ? (b(0) & 0x0F) : (b(0) & 0x07);
  for (int k = 1; k < n; ++k) value = (value << 6) | (b(k) & 0x3F);
  return {value, at + static_cast<std::size_t>(n)};
}

std::string valid_utf8(std::string_view bytes, Utf8Repair repair) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    int n = sequence_at(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      const std::size_t bad = static_cast<std::size_t>(-n);
      // For E2 82 41, per_subpart writes one U+FFFD and per_byte two, before the "A".
      for (std::size_t k = repair == Utf8Repair::per_byte ? bad : 1; k > 0; --k) out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

}  // namespace vellano::support
