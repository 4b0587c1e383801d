#include "turkish/dates.h"

namespace vellano::turkish {

bool is_calendar_date(int year, int month, int day) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int last = kDays[static_cast<size_t>(month - 1)] + (month == 2 && leap ? 1 : 0);
  return day <= last;
}

std::string fold_dotted_i(std::string_view text) {
  // "ı" is C4 B1 and the combining dot above CC 87 in UTF-8; neither byte pair can start
  // inside another character, so a byte-wise scan is exact.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0xC4 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xB1) {
      out.push_back('i');
      ++i;
    } else if (c == 0xCC && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x87 &&
               !out.empty() && out.back() == 'i') {
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace vellano::turkish
