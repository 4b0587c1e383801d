// Signed link tokens: no forged or altered token verifies, decoding is canonical, and
// every signed payload verifies to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "delivery/tokens.h"
#include "support/utf8.h"

namespace tokens = vellano::delivery::tokens;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view key = "fuzz-signing-key-0123456789abcdef";
  const std::string input(reinterpret_cast<const char*>(data), size);

  // A token the fuzzer made up verifies only if it is exactly what sign() gives.
  if (const auto payload = tokens::verified_payload(key, input)) {
    if (tokens::sign(key, *payload) != input) std::abort();
  }
  // Whatever is signed verifies to itself (payloads are text: other bytes never verify),
  // and not under another key.
  const std::string token = tokens::sign(key, input);
  const auto back = tokens::verified_payload(key, token);
  const bool verifiable = vellano::support::is_valid_utf8(input) && token.size() <= tokens::kMaxTokenLength;
  if (verifiable ? (!back || *back != input) : back.has_value()) std::abort();
  if (tokens::verified_payload("another-key", token)) std::abort();
  // Any shorter cut of a valid token is refused (a MAC prefix is not a MAC).
  if (!token.empty() && tokens::verified_payload(key, token.substr(0, token.size() - 1))) std::abort();

  // Base64url: decoding accepts only the canonical form, and it round-trips.
  if (const auto decoded = tokens::base64url_decode(input)) {
    if (tokens::base64url_encode(*decoded) != input) std::abort();
  }
  const auto again = tokens::base64url_decode(tokens::base64url_encode(input));
  if (!again || *again != input) std::abort();
  return 0;
}
