#include "render/utf8.hpp"

#include "base/utf8.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace tessel::render {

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
  if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;  // U+2000–200A, 2028, 2029, 202F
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
    if (start < begin || whitespace_at(text, start) != end - start) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

namespace {

std::optional<std::string_view> utf8_value(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

uint16_t first_two_bytes(const char* text) {
  uint16_t bytes;
  std::memcpy(&bytes, text, 2);  // every entry holds at least "x=" and its terminator
  return bytes;
}

// Where the value starts when `entry` is "name=value", else null; `name` has
// at least two bytes, which the caller has already compared.
const char* value_of(const char* entry, std::string_view name) {
  if (std::strncmp(entry + 2, name.data() + 2, name.size() - 2) != 0 || entry[name.size()] != '=') return nullptr;
  return entry + name.size() + 1;
}

}  // namespace

// As getenv does it: the first entry of a name counts, and most entries are
// told apart by their first two bytes.
void environment_texts(std::string_view first_name, std::optional<std::string_view>& first,
                       std::string_view second_name, std::optional<std::string_view>& second) {
  const uint16_t first_start = first_two_bytes(first_name.data());
  const uint16_t second_start = first_two_bytes(second_name.data());
  const char* first_value = nullptr;
  const char* second_value = nullptr;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {  // clearenv leaves it null
    uint16_t start = first_two_bytes(*entry);
    if (start == first_start && first_value == nullptr) {
      first_value = value_of(*entry, first_name);
    } else if (start == second_start && second_value == nullptr) {
      second_value = value_of(*entry, second_name);
    }
  }
  first = utf8_value(first_value);
  second = utf8_value(second_value);
}

}  // namespace tessel::render
