// A compiled server route pattern. Literal patterns compare as text, and so
// does a literal prefix followed by one {name:.*} (any path that begins with
// the prefix); other patterns with {name} or {name:expression} segments
// compile once into an RE2 program.
#pragma once

#include <cstring>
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

  bool matches(std::string_view path) const {
    if (kind_ == Kind::literal) return path.size() == literal_.size() && same_bytes(path.data(), literal_);
    if (kind_ == Kind::prefix) return path.size() >= literal_.size() && same_bytes(path.data(), literal_);
    return matches_expression(path);
  }
  // True when the pattern has no {name} segment: it matches only its own text.
  bool is_literal() const { return kind_ == Kind::literal; }

 private:
  static bool same_bytes(const char* bytes, std::string_view text) {
    return text.empty() || std::memcmp(bytes, text.data(), text.size()) == 0;
  }
  bool matches_expression(std::string_view path) const;

  enum class Kind { literal, prefix, regex };
  Kind kind_ = Kind::literal;
  std::string literal_;  // the whole pattern, or the prefix
  std::unique_ptr<re2::RE2> regex_;
};

// True when the pattern has no {name} segment, so that it matches only its own text.
constexpr bool is_literal_route_pattern(std::string_view pattern) {
  return pattern.find('{') == std::string_view::npos;
}

// The regular expression that a pattern compiles to (without anchors).
std::string route_pattern_regex(std::string_view pattern);

}  // namespace tessel
