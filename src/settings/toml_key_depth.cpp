#include "settings/toml_key_depth.hpp"

namespace tessel {

namespace {

// Skips a string that opens at `at` with `quote` ('"' or '\''); returns the
// offset just past it (or the end of an unterminated one), counting the line
// feeds inside a multi-line string into `line`.
std::size_t skip_string(std::string_view text, std::size_t at, char quote, std::size_t& line) {
  const bool escapes = quote == '"';
  const bool multi_line = text.substr(at, 3) == std::string_view(quote == '"' ? "\"\"\"" : "'''");
  std::size_t i = at + (multi_line ? 3 : 1);
  while (i < text.size()) {
    const char c = text[i];
    if (escapes && c == '\\') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++line;
      i += 2;
      continue;
    }
    if (c == '\n') {
      if (!multi_line) return i;  // the line feed ends the (broken) string and is seen by the caller
      ++line;
    }
    if (c == quote && (!multi_line || text.substr(i, 3) == text.substr(at, 3))) return i + (multi_line ? 3 : 1);
    ++i;
  }
  return text.size();
}

}  // namespace

std::optional<std::size_t> find_overlong_dotted_key(std::string_view text, std::size_t max_parts) {
  std::size_t line = 1;
  std::size_t dots = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    switch (c) {
      case '"':
      case '\'':
        i = skip_string(text, i, c, line);
        continue;
      case '#':
        while (i < text.size() && text[i] != '\n') ++i;
        continue;
      case '.':
        if (++dots >= max_parts) return line;
        break;
      case '\n':
        ++line;
        dots = 0;
        break;
      case '=':
      case ',':
      case '[':
      case ']':
      case '{':
      case '}':
        dots = 0;
        break;
      default:
        break;
    }
    ++i;
  }
  return std::nullopt;
}

}  // namespace tessel
