#include "website/client/app/location.hpp"
#include "base/ascii.hpp"

#include <array>
#include <cstdint>

namespace tessel::site {

namespace {

constexpr bool in_path_percent_encode_set(uint8_t c) {
  if (c < 0x20 || c > 0x7E) return true;  // C0 control percent-encode set
  switch (c) {
    case ' ':
    case '"':
    case '#':
    case '<':
    case '>':  // query percent-encode set
    case '?':
    case '^':
    case '`':
    case '{':
    case '}':  // path percent-encode set
      return true;
    default:
      return false;
  }
}

// The bytes a serialized path holds as they are: neither a separator to
// convert ("\\"), nor removed (tab, line feed, carriage return), nor
// percent-encoded. Space and C0 controls are in the percent-encode set.
constexpr std::array<bool, 256> kept_as_is = [] {
  std::array<bool, 256> kept{};
  for (unsigned c = 0; c < 256; ++c) kept[c] = c != '\\' && !in_path_percent_encode_set(static_cast<uint8_t>(c));
  return kept;
}();

bool is_single_dot_segment(std::string_view segment) { return segment == "." || equals_ignore_case(segment, "%2e"); }

bool is_double_dot_segment(std::string_view segment) {
  return segment == ".." || equals_ignore_case(segment, ".%2e") || equals_ignore_case(segment, "%2e.") ||
         equals_ignore_case(segment, "%2e%2e");
}

bool is_c0_control_or_space(char c) { return static_cast<uint8_t>(c) <= 0x20; }

bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void append_location_path(std::string& out, std::string_view path) {
  while (!path.empty() && is_c0_control_or_space(path.front())) path.remove_prefix(1);
  while (!path.empty() && is_c0_control_or_space(path.back())) path.remove_suffix(1);

  // The path is kept serialized in `out`: each item is "/" and the item.
  const std::size_t base = out.size();
  std::size_t pointer = 0;
  auto skip_tabs_and_newlines = [&] {
    while (pointer < path.size() && is_tab_or_newline(path[pointer])) ++pointer;
  };

  // Path start state: a leading "/" or "\" is consumed.
  skip_tabs_and_newlines();
  if (pointer < path.size() && (path[pointer] == '/' || path[pointer] == '\\')) ++pointer;

  // Path state; the buffer is the text of `out` after `item_start` + 1.
  std::size_t item_start = out.size();
  out.push_back('/');
  for (;;) {
    skip_tabs_and_newlines();
    bool at_end = pointer >= path.size() || path[pointer] == '?' || path[pointer] == '#';
    char c = at_end ? '\0' : path[pointer];
    if (!at_end && c != '/' && c != '\\') {
      auto byte = static_cast<uint8_t>(c);
      if (in_path_percent_encode_set(byte)) {
        static constexpr char hex[] = "0123456789ABCDEF";
        out.push_back('%');
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 0x0F]);
      } else {
        out.push_back(c);
      }
      ++pointer;
      continue;
    }

    std::string_view buffer = std::string_view(out).substr(item_start + 1);
    bool separator_follows = !at_end;  // c is "/" or "\"
    if (is_double_dot_segment(buffer)) {
      out.resize(item_start);
      // Shorten the path: remove its last item, if any.
      std::size_t last = out.rfind('/');
      if (last != std::string::npos && last >= base) out.resize(last);
      if (!separator_follows) out.push_back('/');
    } else if (is_single_dot_segment(buffer)) {
      out.resize(item_start);
      if (!separator_follows) out.push_back('/');
    }
    if (at_end) break;
    ++pointer;
    item_start = out.size();
    out.push_back('/');
  }
}

namespace {

// The bytes of a serialized path by what the check below does with them:
// refused (0), kept (1), or "/", after which a segment begins (2).
constexpr std::array<uint8_t, 256> serialized_byte_class = [] {
  std::array<uint8_t, 256> classes{};
  for (unsigned c = 0; c < 256; ++c) classes[c] = c == '/' ? 2 : kept_as_is[c] ? 1 : 0;
  return classes;
}();

// Both checks in one pass: with `no_empty_segment`, "//" is refused too.
template <bool no_empty_segment>
bool serialized_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  const char* at = path.data();
  const char* const end = at + path.size();
  for (; at != end; ++at) {
    uint8_t byte_class = serialized_byte_class[static_cast<uint8_t>(*at)];
    if (byte_class == 1) continue;
    if (byte_class == 0) return false;
    if (at + 1 == end) break;
    char first = at[1];  // a segment's first byte: a dot segment begins with "." or "%2e"
    if (no_empty_segment && first == '/') return false;
    if (first == '.' || (first == '%' && end - at >= 4 && at[2] == '2' && (at[3] | 0x20) == 'e')) return false;
  }
  return true;
}

}  // namespace

bool is_serialized_location_path(std::string_view path) { return serialized_path<false>(path); }

bool is_serialized_location_path_without_empty_segments(std::string_view path) { return serialized_path<true>(path); }

std::string parse_location_path(std::string_view path) {
  std::string out;
  append_location_path(out, path);
  return out;
}

}  // namespace tessel::site
