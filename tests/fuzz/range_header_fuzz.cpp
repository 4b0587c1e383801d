// The Range header of a download: whatever the client sends, a range that is answered lies
// inside the file and is never inverted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "delivery/download.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t file_size = 0;
  if (size >= 8) {
    std::memcpy(&file_size, data, 8);
    data += 8;
    size -= 8;
  }
  // Small sizes find the edge cases; the top bits keep the overflow cases reachable.
  if ((file_size >> 63) == 0) file_size &= 0xffff;
  const std::string header(reinterpret_cast<const char*>(data), size);
  const auto range = vellano::delivery::parse_range(header, file_size);
  if (range) {
    if (range->first > range->second || range->second >= file_size) std::abort();
  }
  return 0;
}
