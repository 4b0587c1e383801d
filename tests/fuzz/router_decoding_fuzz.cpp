// The router's decoding of what arrives in a request line and a form body: percent
// decoding, query parameters, form fields and the token parameter never crash, and the
// decoders agree with each other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "delivery/download.h"
#include "delivery/router.h"
#include "support/url.h"

namespace delivery = vellano::delivery;
namespace support = vellano::support;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string decoded = support::url::percent_decode(input);
  if (decoded.size() > input.size()) std::abort();
  (void)support::url::percent_decode(input, true);
  // What percent_encode writes, percent_decode reads back.
  if (support::url::percent_decode(support::url::percent_encode(input)) != input) std::abort();

  (void)support::url::query_param(input, "token");
  (void)support::url::query_param("/indir?" + input, "t");
  for (const auto& [k, v] : support::url::parse_form_body(input)) {
    // A byte that is not UTF-8 becomes U+FFFD: three bytes at most per input byte.
    if (k.size() > 3 * input.size() || v.size() > 3 * input.size()) std::abort();
  }
  (void)delivery::decode_token_param(input);
  (void)delivery::delivery_token_from_download_path(input);
  return 0;
}
