// The known word nearest to a misspelt one, for "did you mean" in reports.
#pragma once

#include <span>
#include <string_view>

namespace tessel {

// The word of `known` nearest to `word` by edit distance (insertions,
// deletions and substitutions of bytes); the first on a tie.
std::string_view nearest_word(std::string_view word, std::span<const std::string_view> known);

}  // namespace tessel
