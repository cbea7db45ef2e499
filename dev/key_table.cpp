/*
 * Writes a byte table as a WebAssembly text data segment placed at key_table_address.
 */
#include "key_table.hpp"

#include <cstdio>

namespace tessel::dev {

std::string key_table_wat(const std::vector<uint8_t>& table) {
  std::string out = "(data (i32.const " + std::to_string(key_table_address) + ") \"";
  for (uint8_t b : table) {
    // Holds a backslash, two hex digits and the terminator: byte 10 becomes \0a.
    char hex[4];
    std::snprintf(hex, sizeof hex, "\\%02x", b);
    out += hex;
  }
  return out + "\")";
}

}  // namespace tessel::dev
