// Decoding and encoding of the parts of a URL and of a URL-encoded form: the customer
// server's queries and forms, and the tokens put into links. Pure; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vellano::support::url {

// Percent-decoding: "%" with two hex digits becomes the byte; a "%" without them stays
// as it is. "+" stays "+" unless plus_is_space.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// Every byte other than an ASCII letter or digit as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

// The decoded value of the first query pair with exactly that key; none without a query,
// without the key, or when the value is not valid UTF-8.
std::optional<std::string> query_param(std::string_view url, std::string_view key);

// A URL-encoded form: pairs split at "&" and the first "=", "+" read as a space, both
// sides decoded; a pair that is not valid UTF-8 is dropped; later keys replace earlier.
std::map<std::string, std::string> parse_form_body(std::string_view body);

}  // namespace vellano::support::url
