// Path patterns of the route tree and their matching against a location:
// segments, pattern and branch scores, the trailing-slash rules
// and the splat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessel::site {

// The pieces between "/" characters, empty pieces dropped; when at least one
// piece remains and the text ends with "/", one empty segment follows.
class Segments {
 public:
  constexpr explicit Segments(std::string_view text) : text_(text) {}

  // The next segment, or false at the end.
  constexpr bool next(std::string_view& segment) {
    while (position_ < text_.size() && text_[position_] == '/') ++position_;
    if (position_ < text_.size()) {
      std::size_t end = position_;
      while (end < text_.size() && text_[end] != '/') ++end;  // segments are short: no call to memchr
      segment = text_.substr(position_, end - position_);
      position_ = end;
      found_any_ = true;
      return true;
    }
    if (found_any_ && !trailing_done_ && text_.ends_with('/')) {
      trailing_done_ = true;
      segment = {};
      return true;
    }
    return false;
  }

  static constexpr std::size_t count(std::string_view text) {
    Segments segments(text);
    std::size_t n = 0;
    for (std::string_view segment; segments.next(segment);) ++n;
    return n;
  }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
  bool found_any_ = false;
  bool trailing_done_ = false;
};

// A pattern split at its first "/*": the prefix, and the splat name when
// there is one; the prefix's segments are counted once.
struct PathPattern {
  std::string_view prefix;
  std::optional<std::string_view> splat;
  std::size_t prefix_segments = 0;

  static constexpr PathPattern parse(std::string_view pattern) {
    std::size_t star = pattern.find("/*");
    if (star == std::string_view::npos) return {pattern, std::nullopt, Segments::count(pattern)};
    std::string_view prefix = pattern.substr(0, star);
    return {prefix, pattern.substr(star + 2), Segments::count(prefix)};
  }
};

// The drop policy: every trailing "/" removed.
constexpr std::string_view drop_trailing_slashes(std::string_view pattern) {
  while (pattern.ends_with('/')) pattern.remove_suffix(1);
  return pattern;
}

// Number of prefix segments, minus 1 with a splat, plus 3 per static and 2 per parameter segment.
constexpr int64_t pattern_score(const PathPattern& pattern) {
  int64_t score = static_cast<int64_t>(pattern.prefix_segments) - (pattern.splat ? 1 : 0);
  Segments segments(pattern.prefix);
  for (std::string_view segment; segments.next(segment);) score += segment.starts_with(':') ? 2 : 3;
  return score;
}

constexpr int64_t branch_score(const PathPattern& pattern, std::size_t declaration_index) {
  return pattern_score(pattern) * 10000 - static_cast<int64_t>(declaration_index);
}

// What a match yields besides the yes: the matched path, the parameter values
// (percent-decoded) and the splat value. The pages of this site read none of them.
struct RouteMatch {
  std::string path;
  std::vector<std::pair<std::string, std::string>> params;
};

// Matches the pattern against the location's path; fills `details` when given.
bool match_path_pattern(const PathPattern& pattern, std::string_view location, RouteMatch* details = nullptr);

// The same, given Segments::count(location), for trying one location against many patterns.
bool match_path_pattern(const PathPattern& pattern, std::string_view location, std::size_t location_count,
                        RouteMatch* details = nullptr);

}  // namespace tessel::site
