// UTF-8 well-formedness and its repair, for text from outside (file names, mail, process
// output, report cells). Pure, never fails, asks no locale.
#pragma once

#include <string>
#include <string_view>

namespace vellano::support {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// How many U+FFFD stand for one ill-formed stretch of bytes.
enum class Utf8Repair {
  per_subpart,  // one for each maximal ill-formed subpart (the usual "lossy" conversion)
  per_byte,     // one for each ill-formed byte
};

// The bytes with every ill-formed sequence replaced by U+FFFD; well-formed text comes back
// unchanged.
std::string valid_utf8(std::string_view bytes, Utf8Repair repair = Utf8Repair::per_subpart);

}  // namespace vellano::support
