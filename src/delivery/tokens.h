// Signed link tokens: "{payload}:{mac}" in unpadded URL-safe Base64, the MAC being
// HMAC-SHA256 of the payload under the installation's key, as 64 lower-case hex digits.
//
// Pure functions of their arguments (the key is passed in); any thread. Checks never
// say why a token was refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellano::delivery::tokens {

// Longest token accepted for checking; longer ones are refused before decoding.
inline constexpr std::size_t kMaxTokenLength = 512;

// Unpadded URL-safe Base64 ("-" and "_" for "+" and "/").
std::string base64url_encode(std::string_view bytes);

// Strict decoding: only the URL-safe alphabet, no "=", no length of 4n+1, and the unused
// low bits of the last character zero (so every byte string has one encoding). None
// otherwise.
std::optional<std::string> base64url_decode(std::string_view text);

// HMAC-SHA256 of payload under key, as 64 lower-case hex digits. The key must not be
// empty (callers refuse to sign without a key).
std::string mac_hex(std::string_view key, std::string_view payload);

// The token of a payload.
std::string sign(std::string_view key, std::string_view payload);

// The payload of a token whose MAC holds under key: white space around the token is
// trimmed; an empty key, a token over kMaxTokenLength, bad Base64, bytes that are not
// UTF-8, no ":" or a MAC that differs in any byte (compared in constant time) give none.
std::optional<std::string> verified_payload(std::string_view key, std::string_view token);

// The base of a link: white space trimmed, then every trailing "/".
std::string trim_base(std::string_view base);

}  // namespace vellano::delivery::tokens
