#include "base/utf8.hpp"

namespace tessel {

std::size_t valid_utf8_length(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      break;
    }
    if (end - p <= extra) break;
    if (p[1] < lo || p[1] > hi) break;
    bool continued = true;
    for (int i = 2; i <= extra; ++i)
      if (p[i] < 0x80 || p[i] > 0xBF) continued = false;
    if (!continued) break;
    p += extra + 1;
  }
  return static_cast<std::size_t>(p - reinterpret_cast<const unsigned char*>(text.data()));
}

bool is_valid_utf8(std::string_view text) { return valid_utf8_length(text) == text.size(); }

}  // namespace tessel
