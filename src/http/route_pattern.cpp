#include "http/route_pattern.hpp"

#include <re2/re2.h>

namespace tessel {

std::string route_pattern_regex(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] != '{') {
      std::size_t next = pattern.find('{', i);
      if (next == std::string_view::npos) next = pattern.size();
      out += RE2::QuoteMeta(re2::StringPiece(pattern.data() + i, next - i));
      i = next;
      continue;
    }
    std::size_t close = pattern.find('}', i);
    if (close == std::string_view::npos) {
      out += RE2::QuoteMeta(re2::StringPiece(pattern.data() + i, pattern.size() - i));
      break;
    }
    std::string_view inside = pattern.substr(i + 1, close - i - 1);
    std::size_t colon = inside.find(':');
    if (colon == std::string_view::npos)
      out += "[^/]+";
    else
      out += "(?:" + std::string(inside.substr(colon + 1)) + ")";
    i = close + 1;
  }
  return out;
}

RoutePattern::RoutePattern(std::string_view pattern) {
  if (is_literal_route_pattern(pattern)) {
    literal_ = pattern;
    return;
  }
  // "(?:.*)" with "." matching every byte (below) takes any rest of the path.
  std::size_t open = pattern.find('{');
  std::size_t colon = pattern.find(':', open);
  bool one_segment_last = pattern.find_first_of("{}", open + 1) == pattern.size() - 1;
  if (one_segment_last && colon != std::string_view::npos && pattern.substr(colon) == ":.*}") {
    kind_ = Kind::prefix;
    literal_ = pattern.substr(0, open);
    return;
  }
  kind_ = Kind::regex;
  RE2::Options options;
  options.set_log_errors(false);
  options.set_dot_nl(true);
  // A path is bytes, not necessarily UTF-8 (GET /%ff decodes to none, and a
  // raw byte may arrive as it is): in UTF-8 mode such a byte matches neither
  // "." nor "[^/]", so the catch-all would miss it. Latin-1 makes every byte
  // one character; patterns are ASCII, so nothing else changes.
  options.set_encoding(RE2::Options::EncodingLatin1);
  regex_ = std::make_unique<RE2>(route_pattern_regex(pattern), options);
}

RoutePattern::~RoutePattern() = default;
RoutePattern::RoutePattern(RoutePattern&&) noexcept = default;
RoutePattern& RoutePattern::operator=(RoutePattern&&) noexcept = default;

bool RoutePattern::matches_expression(std::string_view path) const {
  return regex_->ok() && RE2::FullMatch(re2::StringPiece(path.data(), path.size()), *regex_);
}

}  // namespace tessel
