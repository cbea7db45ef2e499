/*
 * Turns a Range header value and a file size into one outcome, with inclusive offsets when a range
 * can be served. The text is checked and trimmed first, then the list is walked element by
 * element. The first range that overlaps the file is remembered, but the walk goes on, so a
 * malformed later element still refuses the whole header.
 */
#include "http/byte_range.hpp"
#include "base/ascii.hpp"

#include <limits>
#include <optional>

namespace tessel {
namespace {

// Visible ASCII as header text: space, tab and the printable characters.
bool is_visible_text(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

bool starts_with_unit(std::string_view s) {
  constexpr std::string_view unit = "bytes=";
  if (s.size() < unit.size()) return false;
  for (std::size_t i = 0; i < unit.size(); ++i) {
    if (to_lower_ascii(s[i]) != unit[i]) return false;  // the range unit is case-insensitive (§14.1)
  }
  return true;
}

// 1*DIGIT; a value beyond 64 bits saturates, which only ever lies past the end of a file.
std::optional<uint64_t> parse_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap; once v is at the maximum it stays
    // there, while a later non-digit is still rejected.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10)
      v = std::numeric_limits<uint64_t>::max();
    else
      v = v * 10 + d;
  }
  return v;
}

}  // namespace

ByteRange parse_byte_range(std::string_view header, uint64_t size) {
  if (!is_visible_text(header)) return {RangeOutcome::NotVisible};
  header = trim_ows(header);
  if (header.empty()) return {RangeOutcome::Ignore};
  if (!starts_with_unit(header)) return {RangeOutcome::Unsatisfiable};
  std::string_view set = header.substr(6);

  std::optional<ByteRange> chosen;
  bool any_range = false;
  while (!set.empty()) {
    const std::size_t comma = set.find(',');
    std::string_view spec = set.substr(0, comma);
    set = comma == std::string_view::npos ? std::string_view{} : set.substr(comma + 1);
    spec = trim_ows(spec);
    if (spec.empty()) continue;  // empty list elements are allowed (RFC 9110 §5.6.1)
    any_range = true;

    // Splits at the first dash only; a second one lands in last_text, where parse_digits rejects
    // it, as in "1-2-3".
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return {RangeOutcome::Unsatisfiable};
    const std::string_view first_text = spec.substr(0, dash);
    const std::string_view last_text = spec.substr(dash + 1);

    if (first_text.empty()) {
      // suffix-range: the last N bytes; the whole file when it is shorter.
      const auto length = parse_digits(last_text);
      if (!length) return {RangeOutcome::Unsatisfiable};
      // With size 1000, "-200" gives 800 to 999. "-0" is well formed but selects nothing, and the
      // size test keeps size - 1 from wrapping for an empty file.
      if (!chosen && *length > 0 && size > 0)
        chosen = ByteRange{RangeOutcome::Satisfiable, *length >= size ? 0 : size - *length, size - 1};
      continue;
    }
    const auto first = parse_digits(first_text);
    if (!first) return {RangeOutcome::Unsatisfiable};
    uint64_t last = std::numeric_limits<uint64_t>::max();
    if (!last_text.empty()) {
      const auto parsed = parse_digits(last_text);
      if (!parsed || *parsed < *first) return {RangeOutcome::Unsatisfiable};  // invalid int-range
      last = *parsed;
    }
    // Here *first < size implies that size is at least 1. With size 1000, "900-2000" and "900-"
    // both become 900 to 999.
    if (!chosen && *first < size) chosen = ByteRange{RangeOutcome::Satisfiable, *first, last < size ? last : size - 1};
  }
  if (!any_range) return {RangeOutcome::Ignore};
  if (!chosen) return {RangeOutcome::Unsatisfiable};
  return *chosen;
}

}  // namespace tessel
