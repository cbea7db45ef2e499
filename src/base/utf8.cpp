/*
 * Walks UTF-8 text by its bytes without building code points. The validity check is the prefix
 * scan compared with the full size, so the two cannot disagree. Trimming does not validate: it
 * moves a start and an end offset inward over whole whitespace characters and returns a view into
 * the caller's bytes, which must outlive it.
 */
#include "base/utf8.hpp"

#include <cstdint>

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
    // Bounds of the second byte, narrowed below for four lead bytes: after E0 or F0 a smaller one
    // would be an overlong form, after ED a larger one a surrogate, after F4 a larger one a value
    // past U+10FFFF.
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
    // A sequence cut off by the end stops the scan at its lead byte: for "a" E2 82 the result is
    // 1.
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

namespace {

// Length of the White_Space character starting at `at`, or 0.
std::size_t whitespace_at(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<uint8_t>(text[at + i]); };
  std::size_t left = text.size() - at;
  uint8_t b0 = byte(0);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (b0 == 0xC2 && left >= 2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (left < 3) return 0;
  uint8_t b1 = byte(1), b2 = byte(2);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
    return 3;                                            // U+2000–200A, 2028, 2029, 202F
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  return 0;
}

// Start of the UTF-8 character that ends at `end` (exclusive).
std::size_t character_before(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
  return start;
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = whitespace_at(text, begin);
    if (length == 0) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = character_before(text, end);
    // The length must match exactly: a space followed by a stray continuation byte is two bytes
    // here but whitespace_at gives 1, so both stay.
    if (start < begin || whitespace_at(text, start) != end - start) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tessel
