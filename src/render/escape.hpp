// HTML escaping of text content and of double-quoted attribute values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "render/markup_writer.hpp"

namespace tessel::render {

// Text: & < > " ' / become &amp; &lt; &gt; &quot; &#x27; &#x2F;.
// Attribute value: & < > " become &amp; &lt; &gt; &quot;; ' and / are kept.

constexpr bool is_attribute_special(char c) { return c == '&' || c == '<' || c == '>' || c == '"'; }
constexpr bool is_text_special(char c) { return is_attribute_special(c) || c == '\'' || c == '/'; }

// Index of the first byte that escaping replaces, or the size (vectorised).
std::size_t find_text_special(std::string_view text);
std::size_t find_attribute_special(std::string_view value);

// Whether escaping would change the input; constexpr so that fixed values are
// checked when the program is compiled.
constexpr bool text_needs_escaping(std::string_view text) {
  if (!std::is_constant_evaluated()) return find_text_special(text) != text.size();
  for (char c : text) {
    if (is_text_special(c)) return true;
  }
  return false;
}

constexpr bool attribute_needs_escaping(std::string_view value) {
  if (!std::is_constant_evaluated()) return find_attribute_special(value) != value.size();
  for (char c : value) {
    if (is_attribute_special(c)) return true;
  }
  return false;
}

// No replacement is longer than six bytes.
constexpr std::size_t max_escaped_size(std::size_t size) { return 6 * size; }

// Write the escaped form at `to`, which has room for max_escaped_size bytes;
// return the end of what was written.
char* write_escaped_text(char* to, std::string_view text);
char* write_escaped_attribute(char* to, std::string_view value);

void append_escaped_text(MarkupWriter& out, std::string_view text);
void append_escaped_attribute(MarkupWriter& out, std::string_view value);

std::string escaped_text(std::string_view text);
std::string escaped_attribute(std::string_view value);

}  // namespace tessel::render
