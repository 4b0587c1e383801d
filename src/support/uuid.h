// Row identifiers: random version-4 UUIDs in hyphenated lower-case text.
#pragma once

#include <string>

namespace vellano::support {

// 36 characters, 8-4-4-4-12, from the operating system's CSPRNG (OpenSSL RAND_bytes).
// Throws support::Error when no random bytes can be had.
std::string new_uuid_v4();

// Fills buf with n cryptographically strong random bytes, or throws support::Error.
void random_bytes(unsigned char* buf, std::size_t n);

}  // namespace vellano::support
