// The file_type words of file_index rows. The scan writes them, the listings count them
// in SQL: both take them from here so that a word cannot drift between the two.
#pragma once

#include <string_view>

namespace vellano::db::file_types {

inline constexpr std::string_view kPhoto = "photo";
inline constexpr std::string_view kVideo = "video";
inline constexpr std::string_view kDocument = "document";  // pdf
inline constexpr std::string_view kFile = "file";          // any other, in presets that keep them

}  // namespace vellano::db::file_types
