#include "base/environment.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <unistd.h>

#include "base/utf8.hpp"

namespace tessel {

namespace {

std::atomic<std::uint64_t> environment_generation{0};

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

void environment_changed() { environment_generation.fetch_add(1, std::memory_order_release); }

void EnvironmentPair::read(std::optional<std::string_view>& first, std::optional<std::string_view>& second) {
  const std::uint64_t generation = environment_generation.load(std::memory_order_acquire);
  if (!read_once_ || generation != generation_ || environ != environment_) {
    environment_texts(first_name_, first_, second_name_, second_);
    read_once_ = true;
    generation_ = generation;
    environment_ = environ;
  }
  first = first_;
  second = second_;
}

}  // namespace tessel
