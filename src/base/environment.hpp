// Reading the process environment on the hot path: two variables found in
// one pass, each only when its value is valid UTF-8.
#pragma once

#include <optional>
#include <string_view>

namespace tessel {

// The values of two environment variables, each when present and valid
// UTF-8, found in one pass over the environment. Both names have at least
// two bytes.
void environment_texts(std::string_view first_name, std::optional<std::string_view>& first,
                       std::string_view second_name, std::optional<std::string_view>& second);

}  // namespace tessel
