// ASCII text helpers for protocol and settings texts: case folding that
// leaves every other byte alone, and trimming of spaces and tabs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessel {

constexpr char to_lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Equal after folding ASCII letters; any other byte compares exactly.
// On the hot path (every header name): equal bytes cost one comparison, and
// only bytes that differ are checked for being the same letter.
constexpr bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y && ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z')) return false;
  }
  return true;
}

inline std::string lowered_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_lower_ascii(c);
  return out;
}

// Optional whitespace of HTTP (RFC 9110 §5.6.3): spaces and tabs.
constexpr bool is_ows(char c) { return c == ' ' || c == '\t'; }

constexpr std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && is_ows(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ows(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace tessel
