// Row identifiers: UUIDs in hyphenated lower-case text, random (version 4) or time-ordered
// (version 7). Readers take any 36-character id and never look at its version.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vellano::support {

// 36 characters, 8-4-4-4-12, from the operating system's CSPRNG (OpenSSL RAND_bytes).
// Throws support::Error when no random bytes can be had.
std::string new_uuid_v4();

// 36 characters like new_uuid_v4, laid out as version 7: 48 bits of Unix milliseconds
// (support/clock.h), the version, a 12-bit counter that restarts at a random value each
// millisecond and carries into the milliseconds, the variant and 62 random bits. Ids made
// in one process ascend, as text too, so rows inserted together land on neighbouring
// index pages. Any thread. Throws support::Error when no random bytes can be had.
std::string new_uuid_v7();

// n ids as new_uuid_v7 makes them, in ascending order, drawn with one read of the clock
// and of the random source: a scan writing thousands of rows pays for the source once.
std::vector<std::string> new_uuids_v7(std::size_t n);

// Whether the text has the shape both of them make: 36 characters, 8-4-4-4-12, hyphens
// between groups of lower-case hexadecimal digits. The version is not looked at.
bool is_uuid_text(std::string_view s);

// Fills buf with n cryptographically strong random bytes, or throws support::Error.
void random_bytes(unsigned char* buf, std::size_t n);

}  // namespace vellano::support
