/*
 * Decodes and encodes percent escapes and picks pairs out of queries and form bodies. Both readers
 * split the raw text at "&" and "=" first and decode afterwards, so an escaped "%26" or "%3D"
 * stays part of its value. Decoded bytes are then checked as UTF-8, since escapes can spell out
 * any byte.
 */
#include "support/url.h"

#include "support/utf8.h"

namespace vellano::support::url {

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text, so "100%" and "%zz" pass through unchanged. Decoding
    // is a single pass: "%2541" gives "%41", not "A".
    if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
        hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Unsigned, because a negative char would index kHex out of range after the shift; "ç" (C3 A7)
    // becomes "%C3%A7".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> query_param(std::string_view url, std::string_view key) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('?'));
  std::size_t s = 0;
  while (s <= query.size()) {
    auto amp = query.find('&', s);
    std::string_view piece = query.substr(s, amp == std::string_view::npos ? std::string_view::npos : amp - s);
    // The key is compared as written in the URL, without decoding. A piece without "=" is skipped,
    // while "key=" yields an empty string.
    if (auto eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == key) {
      std::string v = percent_decode(piece.substr(eq + 1));
      // The first match decides: a later pair with the same key is not tried.
      if (!support::is_valid_utf8(v)) return std::nullopt;
      return v;
    }
    if (amp == std::string_view::npos) break;
    s = amp + 1;
  }
  return std::nullopt;
}

std::map<std::string, std::string> parse_form_body(std::string_view body) {
  std::map<std::string, std::string> out;
  // Raw ill-formed bytes are repaired here to U+FFFD, so their pair is kept; only a pair whose
  // escapes decode to ill-formed text, such as "a=%FF", is dropped below.
  const std::string text = support::valid_utf8(body);
  std::size_t s = 0;
  while (s <= text.size()) {
    auto amp = text.find('&', s);
    std::string piece = text.substr(s, amp == std::string::npos ? std::string::npos : amp - s);
    if (auto eq = piece.find('='); eq != std::string::npos) {
      std::string k = percent_decode(std::string_view(piece).substr(0, eq), true);
      std::string v = percent_decode(std::string_view(piece).substr(eq + 1), true);
      if (support::is_valid_utf8(k) && support::is_valid_utf8(v)) out[k] = v;
    }
    if (amp == std::string::npos) break;
    s = amp + 1;
  }
  return out;
}

}  // namespace vellano::support::url
