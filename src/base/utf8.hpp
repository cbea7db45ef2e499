// UTF-8 validation (RFC 3629: no overlong forms, no surrogates, at most U+10FFFF).
#pragma once

#include <cstddef>
#include <string_view>

namespace tessel {

bool is_valid_utf8(std::string_view text);

// Length of the longest prefix of `text` that is valid UTF-8: the offset of
// the first byte that is not, or the whole size.
std::size_t valid_utf8_length(std::string_view text);

// The text without leading and trailing Unicode White_Space characters; `text` is UTF-8.
std::string_view trim_whitespace(std::string_view text);

}  // namespace tessel
