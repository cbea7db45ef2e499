/*
 * Matches a location against a parsed pattern by walking both segment lists in step. The shorter
 * overload counts the location's segments and calls the other, which rejects on counts before
 * comparing any text. Captures are built only when details are requested.
 */
#include "website/client/app/route_match.hpp"

#include "http/percent_decode.hpp"

namespace tessel::site {

namespace {

std::string percent_decoded(std::string_view text) {
  std::string decoded;
  append_percent_decoded(text, decoded);
  return decoded;
}

std::size_t trailing_slash_count(std::string_view text) {
  std::size_t count = 0;
  while (count < text.size() && text[text.size() - 1 - count] == '/') ++count;
  return count;
}

}  // namespace

bool match_path_pattern(const PathPattern& pattern, std::string_view location, RouteMatch* details) {
  return match_path_pattern(pattern, location, Segments::count(location), details);
}

bool match_path_pattern(const PathPattern& pattern, std::string_view location, std::size_t location_count,
                        RouteMatch* details) {
  std::size_t n = pattern.prefix_segments;
  if (location_count < n) return false;
  if (location_count > n && !pattern.splat) return false;
  // The segment count cannot tell "/a/" from "/a//", since both give "a" and one empty segment, so
  // the slashes are counted here.
  if (!pattern.splat && trailing_slash_count(location) >= 2) return false;

  Segments prefix(pattern.prefix);
  Segments segments(location);
  // Filled while matching, so a mismatch at a later segment leaves a partial result; read it only
  // after true.
  if (details != nullptr) *details = {"/", {}};
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view expected, actual;
    prefix.next(expected);
    segments.next(actual);
    bool parameter = expected.starts_with(':');
    if (!parameter && expected != actual) return false;  // byte for byte
    if (details == nullptr) continue;
    if (i > 0) details->path.push_back('/');
    details->path.append(actual);
    if (parameter) details->params.emplace_back(expected.substr(1), percent_decoded(actual));
  }

  if (details != nullptr && pattern.splat && !pattern.splat->empty()) {
    std::string value;
    bool first = true;
    for (std::string_view rest; segments.next(rest); first = false) {
      if (!first) value.push_back('/');
      value.append(rest);
    }
    std::size_t slashes = trailing_slash_count(location);
    if (slashes > 1) value.append(slashes - 1, '/');
    details->params.emplace_back(*pattern.splat, std::move(value));
  }
  return true;
}

}  // namespace tessel::site
