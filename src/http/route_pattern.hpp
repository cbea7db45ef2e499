// A compiled server route pattern. Literal patterns compare as text; patterns
// with {name} or {name:expression} segments compile once into an RE2 program.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace tessel {

class RoutePattern {
 public:
  explicit RoutePattern(std::string_view pattern);
  ~RoutePattern();
  RoutePattern(RoutePattern&&) noexcept;
  RoutePattern& operator=(RoutePattern&&) noexcept;

  bool matches(std::string_view path) const;
  // True when the pattern has no {name} segment: it matches only its own text.
  bool is_literal() const { return regex_ == nullptr; }

 private:
  std::string literal_;
  std::unique_ptr<re2::RE2> regex_;
};

// True when the pattern has no {name} segment, so that it matches only its own text.
constexpr bool is_literal_route_pattern(std::string_view pattern) {
  return pattern.find('{') == std::string_view::npos;
}

// The regular expression that a pattern compiles to (without anchors).
std::string route_pattern_regex(std::string_view pattern);

}  // namespace tessel
