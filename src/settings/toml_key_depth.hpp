// A lexical pre-scan of TOML text for dotted keys and table headers with so
// many parts that the TOML library's recursive key parser would exhaust the
// stack (it does at some tens of thousands of parts).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tessel {

// Far beyond any real key, far below where the parser's stack runs out.
inline constexpr std::size_t max_toml_key_parts = 1000;

// The 1-based line of the first run of more than `max_parts` dot-separated
// parts outside strings and comments, or nothing. A run ends at a line feed
// or at any of = , [ ] { }; a number or date holds at most one dot, so only a
// key can come near the bound.
std::optional<std::size_t> find_overlong_dotted_key(std::string_view text, std::size_t max_parts = max_toml_key_parts);

}  // namespace tessel
