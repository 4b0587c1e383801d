/*
 * Serves files out of a compressed table linked into the program and builds the content security
 * policy for its pages. A request path is cut and checked by clean_path, then compared with the
 * table's names one by one, and the matching stream is decompressed into a fresh string. The table
 * is constant and the functions keep no state, so they need no order of calls. Policy building is
 * separate: origin_of reduces each service address to a bare origin before it joins the header
 * text.
 */
#include "platform/assets.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "support/ascii.h"
#include "support/error.h"

// The table that cmake/ui_tool.py writes into the generated assets.S.
extern "C" {
struct VellanoRawAsset {
  const char* path;
  std::size_t path_len;
  const char* type;
  std::size_t type_len;
  std::size_t size;
  const unsigned char* data;
  std::size_t data_len;
};
extern const VellanoRawAsset vellano_asset_table[];
extern const std::size_t vellano_asset_count;
}

namespace vellano::platform::assets {
namespace {

// The linker matches symbols by name only, so this catches a field added or removed on one side.
// It sees the total size alone: two swapped fields would still pass.
static_assert(sizeof(VellanoRawAsset) == 7 * 8, "the generated table writes 7 quad words");

std::string_view raw_path(const VellanoRawAsset& a) { return {a.path, a.path_len}; }
std::string_view raw_type(const VellanoRawAsset& a) { return {a.type, a.type_len}; }

// The result views either the caller's text or a literal, so it must not outlive the request path.
// The query is cut first, which makes "?v=1" an empty path and so the index page, while "/a/../b"
// stops at its second segment.
std::optional<std::string_view> clean_path(std::string_view p) {
  if (auto cut = p.find_first_of("?#"); cut != std::string_view::npos) p = p.substr(0, cut);
  if (p.empty() || p == "/") return std::string_view("/index.html");
  if (p.front() != '/') return std::nullopt;
  std::size_t start = 1;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view segment = p.substr(start, end - start);
    if (segment == "." || segment == "..") return std::nullopt;
    start = end + 1;
  }
  return p;
}

// The C library's character classes follow the process locale; URL text is ASCII.
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "https://Host:8443/x" -> "https://host:8443"; nullopt for anything else.
std::optional<std::string> origin_of(std::string_view url) {
  url = support::trim_ascii_space(url);
  const std::string lower = support::ascii_lower(url);
  std::string scheme;
  if (lower.starts_with("https://")) {
    scheme = "https";
  } else if (lower.starts_with("http://")) {
    scheme = "http";
  } else {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(lower).substr(scheme.size() + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority;
  std::string_view port;
  if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    // Five digits at most keep std::stoul in range; 99999 gets that far and fails the 65535 limit.
    // A bracketed IPv6 host ends here too: "[::1]" splits at its first colon and leaves the port
    // ":1]".
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), ascii_digit) ||
        std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535) {
      return std::nullopt;
    }
  }
  // With only letters, digits, dots and hyphens let through, a host cannot carry a space or
  // semicolon that would start another source or directive in the policy.
  if (host.empty() || host.front() == '.' || host.front() == '-' ||
      !std::all_of(host.begin(), host.end(),
                   [](char c) { return ascii_alnum(c) || c == '.' || c == '-'; })) {
    return std::nullopt;
  }
  return fmt::format("{}://{}{}{}", scheme, host, port.empty() ? "" : ":", port);
}

}  // namespace

std::optional<Asset> lookup(std::string_view request_path) {
  auto path = clean_path(request_path);
  if (!path) return std::nullopt;
  for (std::size_t i = 0; i < vellano_asset_count; ++i) {
    const VellanoRawAsset& raw = vellano_asset_table[i];
    if (raw_path(raw) != *path) continue;
    Asset asset{std::string(raw.size, '\0'), raw_type(raw)};
    // Holds the buffer's capacity on the way in and the bytes written on the way out. A stream
    // shorter than the table says still decodes with success, hence the second check below.
    std::size_t decoded = raw.size;
    BrotliDecoderResult result = BrotliDecoderDecompress(
        raw.data_len, raw.data, &decoded, reinterpret_cast<std::uint8_t*>(asset.body.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != raw.size) {
      throw support::Error(fmt::format("Arayüz dosyası açılamadı: {}", *path));
    }
    return asset;
  }
  return std::nullopt;
}

std::vector<AssetInfo> list() {
  std::vector<AssetInfo> out;
  out.reserve(vellano_asset_count);
  for (std::size_t i = 0; i < vellano_asset_count; ++i) {
    const VellanoRawAsset& raw = vellano_asset_table[i];
    out.push_back({raw_path(raw), raw_type(raw), raw.size, raw.data_len});
  }
  std::sort(out.begin(), out.end(), [](const AssetInfo& a, const AssetInfo& b) { return a.path < b.path; });
  return out;
}

std::string content_security_policy(std::string_view service_url,
                                    std::string_view builtin_service_url) {
  std::string connect = "'self'";
  std::vector<std::string> seen;
  for (std::string_view url : {service_url, builtin_service_url}) {
    auto origin = origin_of(url);
    if (!origin || std::find(seen.begin(), seen.end(), *origin) != seen.end()) continue;
    connect += " " + *origin;
    seen.push_back(*origin);
  }
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' {}: {}: data:; connect-src {}; object-src 'none'; frame-src 'none'; "
      "form-action 'none'; base-uri 'none'",
      kAppScheme, kLocalFileScheme, connect);
}

}  // namespace vellano::platform::assets
