// UTF-8 well-formedness and its repair, for text from outside (file names, mail, process
// output, report cells). Pure, never fails, asks no locale.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The code point whose sequence starts at bytes[at] (at < size) and where the next one
// starts; an ill-formed stretch (its maximal subpart, at least one byte) gives -1.
struct CodePointAt {
  std::int32_t value;
  std::size_t next;
};
CodePointAt code_point_at(std::string_view bytes, std::size_t at);

// Calls each(value, piece) for every code point of the bytes in order, with the bytes it
// was read from (value -1 for an ill-formed stretch, as code_point_at).
template <typename Each>
void for_each_code_point(std::string_view bytes, Each&& each) {
  for (std::size_t i = 0; i < bytes.size();) {
    const CodePointAt cp = code_point_at(bytes, i);
    each(cp.value, bytes.substr(i, cp.next - i));
    i = cp.next;
  }
}

}  // namespace vellano::support
