/*
 * Reduces an entered address to the base that public download links start from. The trimmed text
 * goes first to url_base, which parses an absolute URL by hand and keeps scheme, host and any port
 * that is not the scheme's default. When that gives none, the text is cut before "/download/", or
 * returned as trimmed if that is absent. Bad input therefore never raises an error here.
 */
#include "public_address/address.h"

#include <optional>
#include <string_view>

#include "turkish/text.h"

namespace vellano::public_address {

namespace {

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Maps ASCII letters only and ignores the locale, so "I" becomes "i" under Turkish settings too.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<unsigned> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80u;
  if (scheme == "https" || scheme == "wss") return 443u;
  if (scheme == "ftp") return 21u;
  return std::nullopt;
}

// Characters that no host of a URL may hold.
bool forbidden_in_host(char c) {
  // Without the cast, bytes above 0x7f would be negative where char is signed and would count as
  // control characters, refusing hosts written in UTF-8.
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return true;
  switch (c) {
    case '<': case '>': case '\\': case '^': case '|': case '@': case '#': case '?': case '/':
    case '"': case '`': case '{': case '}':
      return true;
    default:
      return false;
  }
}

bool valid_ipv6_literal(std::string_view inner) {
  if (inner.empty()) return false;
  for (char c : inner) {
    if (!(is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f') || c == ':' || c == '.')) return false;
  }
  // Requiring a colon refuses bracketed text such as "[12]"; grouping is not examined.
  return inner.find(':') != std::string_view::npos;
}

// "scheme://host[:port]" of an absolute URL with a host, or none.
std::optional<std::string> url_base(std::string_view s) {
  const auto sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string_view scheme_raw = s.substr(0, sep);
  if (!is_alpha(scheme_raw.front())) return std::nullopt;
  for (char c : scheme_raw) {
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  std::string scheme;
  for (char c : scheme_raw) scheme.push_back(lower(c));

  std::string_view authority = s.substr(sep + 3);
  // The path is cut off before the search for "@", so an "@" in the path is not taken for the end
  // of user information. The last "@" counts, which drops a password containing one in full.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }

  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (!valid_ipv6_literal(host.substr(1, host.size() - 2))) return std::nullopt;
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      has_port = true;
      port_text = rest.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    for (char c : host) {
      if (forbidden_in_host(c) || c == '[' || c == ']') return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;

  std::optional<unsigned> port;
  if (has_port && !port_text.empty()) {
    unsigned value = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checking after each digit keeps the value at 655359 or below, so a long run of digits
      // cannot overflow.
      if (value > 65535) return std::nullopt;
    }
    port = value;
  }

  std::string out = scheme + "://";
  for (char c : host) out.push_back(lower(c));
  if (port && port != default_port(scheme)) {
    // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) on ":" + std::string.
    out += ':';
    out += std::to_string(*port);
  }
  return out;
}

}  // namespace

std::string normalize_public_download_base(const std::string& raw) {
  const std::string_view s = strip_trailing_slashes(turkish::trim_unicode_space(raw));
  if (s.empty()) return std::string();
  if (auto base = url_base(s)) return *base;
  // Reached by text without a scheme and by URLs that url_base refused. "example.com/download/abc"
  // gives "example.com", with its letter case unchanged.
  if (const auto cut = s.find("/download/"); cut != std::string_view::npos) {
    return std::string(strip_trailing_slashes(s.substr(0, cut)));
  }
  return std::string(s);
}

}  // namespace vellano::public_address
