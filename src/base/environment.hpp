// Reading the process environment on the hot path: two variables found in
// one pass, each only when its value is valid UTF-8, and kept until the
// environment changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessel {

// The values of two environment variables, each when present and valid
// UTF-8, found in one pass over the environment. Both names have at least
// two bytes.
void environment_texts(std::string_view first_name, std::optional<std::string_view>& first,
                       std::string_view second_name, std::optional<std::string_view>& second);

// The environment of a running process changes only through the process
// itself. Code that changes it (tessel never does; tests do) calls this
// afterwards, so that every EnvironmentPair reads it again.
void environment_changed();

// Two variables as environment_texts finds them, read once and then again
// only after environment_changed() or when `environ` itself moves (clearenv,
// or an array that grew). One per thread: it is not synchronised. The views
// point into the environment's own strings, which the C library keeps.
class EnvironmentPair {
 public:
  EnvironmentPair(std::string_view first_name, std::string_view second_name)
      : first_name_(first_name), second_name_(second_name) {}
  void read(std::optional<std::string_view>& first, std::optional<std::string_view>& second);

 private:
  std::string_view first_name_, second_name_;
  bool read_once_ = false;
  std::uint64_t generation_ = 0;  // of the environment when last read
  char** environment_ = nullptr;  // `environ` when last read
  std::optional<std::string_view> first_, second_;
};

}  // namespace tessel
