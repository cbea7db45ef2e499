// kx_ltoa and kx_atol: every 64-bit number survives the round trip through
// its decimal text, and any text reads as a 128-bit reference reads it,
// overflow flag included.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.hpp"
#include "libkx.h"

namespace {

void check_round_trip(int64_t n) {
  char* text = kx_ltoa(n);
  FUZZ_CHECK(text != nullptr);
  FUZZ_CHECK(std::to_string(n) == text);
  uint8_t too_big = 0;
  FUZZ_CHECK(kx_atol(text, &too_big) == n);
  FUZZ_CHECK(too_big == 0);
  std::free(text);
}

bool reference_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Optional whitespace, one optional sign, digits; the magnitude is kept in 128
// bits and reading stops at the digit that takes it past the limit.
void check_read(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && reference_space(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = i < s.size() && s[i] == '-';
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const __int128 limit = negative ? (static_cast<__int128>(INT64_MAX) + 1) : INT64_MAX;
  __int128 magnitude = 0;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (s[i] - '0');
    if (magnitude > limit) {
      overflow = true;
      break;
    }
  }
  for (uint8_t flag_before : {uint8_t{0}, uint8_t{1}}) {
    uint8_t too_big = flag_before;
    int64_t got = kx_atol(s.c_str(), &too_big);
    if (overflow) {
      FUZZ_CHECK(too_big == 1);
      FUZZ_CHECK(got == 1);
    } else {
      FUZZ_CHECK(too_big == flag_before);  // set on overflow, never cleared
      FUZZ_CHECK(static_cast<__int128>(got) == (negative ? -magnitude : magnitude));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (int64_t n : {INT64_MIN, INT64_MIN + 1, int64_t{-10}, int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{9},
                    int64_t{10}, INT64_MAX - 1, INT64_MAX})
    check_round_trip(n);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size >= 8) {
    int64_t n;
    std::memcpy(&n, data, sizeof n);
    check_round_trip(n);
    // Small magnitudes too, where the digit count changes.
    check_round_trip(n >> (data[0] & 63));
  }
  // The text up to the first NUL, as a C caller would pass it.
  std::string text(reinterpret_cast<const char*>(data), size);
  text.resize(std::strlen(text.c_str()));
  check_read(text);
  return 0;
}
