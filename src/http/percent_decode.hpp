// Hexadecimal digits and percent-decoding, shared by the path walk, the
// chunked-body reader and route parameters.
#pragma once

#include <string>
#include <string_view>

namespace tessel {

// 0 to 15 for a hexadecimal digit of either case, -1 for anything else.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XY" with two hex digits becomes that byte; any other "%" stays as it is,
// and "+" is not a space in a path. Appends the decoded bytes to `out`.
void append_percent_decoded(std::string_view in, std::string& out);

}  // namespace tessel
