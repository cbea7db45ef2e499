// UTF-8 helpers for the texts the document frame reads from outside: the
// environment variables and the hash file.
#pragma once

#include <optional>
#include <string_view>

namespace tessel::render {

// The text without leading and trailing Unicode White_Space characters; `text` is UTF-8.
std::string_view trim_whitespace(std::string_view text);

// The values of two environment variables, each when present and valid
// UTF-8, found in one pass over the environment. Both names have at least
// two bytes.
void environment_texts(std::string_view first_name, std::optional<std::string_view>& first,
                       std::string_view second_name, std::optional<std::string_view>& second);

}  // namespace tessel::render
