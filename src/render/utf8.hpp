// UTF-8 checks for the texts the document frame reads from outside: the
// environment variables and the hash file.
#pragma once

#include <optional>
#include <string_view>

namespace tessel::render {

// Well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, at most U+10FFFF).
bool is_utf8(std::string_view text);

// The text without leading and trailing Unicode White_Space characters; `text` is UTF-8.
std::string_view trim_whitespace(std::string_view text);

// The value of an environment variable when it is present and valid UTF-8.
std::optional<std::string_view> environment_text(const char* name);

}  // namespace tessel::render
