// The Range header and the conditional-request headers of a file answer.
// Input: a first line "size first last" (decimal), then one line each for
// Range, If-Match, If-Unmodified-Since, If-None-Match and If-Modified-Since
// (a missing line is an absent header). Besides surviving any text, the
// parsers must give the answers RFC 9110 fixes for well-formed values.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "http/byte_range.hpp"
#include "http/entity_tag.hpp"
#include "http/http_date.hpp"
#include "http/preconditions.hpp"

using namespace tessel;

namespace {

uint64_t read_number(std::string_view& line) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
  line.remove_prefix(static_cast<std::size_t>(end - line.data()));
  return ec == std::errc() ? v : 0;
}

void check_range(std::string_view header, uint64_t size, uint64_t a, uint64_t b) {
  ByteRange r = parse_byte_range(header, size);
  if (r.outcome == RangeOutcome::Satisfiable) FUZZ_CHECK(r.first <= r.last && r.last < size);
  bool printable = true;
  for (unsigned char c : header) printable = printable && c >= 0x21 && c <= 0x7e;
  if (printable) FUZZ_CHECK(r.outcome != RangeOutcome::NotVisible);

  // bytes=a-b: satisfiable when a <= b and a lies in the file; b is clipped.
  ByteRange closed = parse_byte_range("bytes=" + std::to_string(a) + "-" + std::to_string(b), size);
  if (a > b) {
    FUZZ_CHECK(closed.outcome == RangeOutcome::Unsatisfiable);
  } else if (a < size) {
    FUZZ_CHECK(closed.outcome == RangeOutcome::Satisfiable && closed.first == a &&
               closed.last == std::min(b, size - 1));
  } else {
    FUZZ_CHECK(closed.outcome == RangeOutcome::Unsatisfiable);
  }
  ByteRange open = parse_byte_range("bytes=" + std::to_string(a) + "-", size);
  if (a < size)
    FUZZ_CHECK(open.outcome == RangeOutcome::Satisfiable && open.first == a && open.last == size - 1);
  else
    FUZZ_CHECK(open.outcome == RangeOutcome::Unsatisfiable);
  // bytes=-b: the last b bytes; a zero suffix or an empty file satisfies nothing.
  ByteRange suffix = parse_byte_range("bytes=-" + std::to_string(b), size);
  if (b > 0 && size > 0)
    FUZZ_CHECK(suffix.outcome == RangeOutcome::Satisfiable && suffix.last == size - 1 &&
               suffix.first == (b >= size ? 0 : size - b));
  else
    FUZZ_CHECK(suffix.outcome == RangeOutcome::Unsatisfiable);
}

std::string http_date(std::time_t t) {
  std::string text(http_date_length, ' ');
  format_http_date(t, text.data());
  return text;
}

void check_conditions(const ConditionalHeaders& fuzzed, uint64_t size, std::time_t modified) {
  EntityTag tag(size * 31 + 7, size, static_cast<uint64_t>(modified), size % 1000000000);
  const std::string strong(tag.text());
  const std::string weak = "W/" + strong;
  const Validators file{tag.text(), modified};
  using O = PreconditionOutcome;

  PreconditionOutcome got = evaluate_preconditions(fuzzed, file);
  // If-Match is looked at first: a refusal by it alone stands whatever else is sent.
  if (fuzzed.if_match && evaluate_preconditions({fuzzed.if_match}, file) == O::PreconditionFailed)
    FUZZ_CHECK(got == O::PreconditionFailed);
  // If-Modified-Since is ignored when If-None-Match is present.
  if (fuzzed.if_none_match) {
    ConditionalHeaders without = fuzzed;
    without.if_modified_since.reset();
    FUZZ_CHECK(evaluate_preconditions(without, file) == got);
  }

  const std::string now = http_date(modified), before = http_date(modified - 1);
  FUZZ_CHECK(parse_http_date(now) == modified);
  FUZZ_CHECK(evaluate_preconditions({}, file) == O::Proceed);
  FUZZ_CHECK(evaluate_preconditions({.if_match = strong}, file) == O::Proceed);
  FUZZ_CHECK(evaluate_preconditions({.if_match = weak}, file) == O::PreconditionFailed);
  FUZZ_CHECK(evaluate_preconditions({.if_match = "*"}, file) == O::Proceed);
  FUZZ_CHECK(evaluate_preconditions({.if_unmodified_since = now}, file) == O::Proceed);
  FUZZ_CHECK(evaluate_preconditions({.if_unmodified_since = before}, file) == O::PreconditionFailed);
  FUZZ_CHECK(evaluate_preconditions({.if_none_match = strong}, file) == O::NotModified);
  FUZZ_CHECK(evaluate_preconditions({.if_none_match = weak}, file) == O::NotModified);
  FUZZ_CHECK(evaluate_preconditions({.if_modified_since = now}, file) == O::NotModified);
  FUZZ_CHECK(evaluate_preconditions({.if_modified_since = before}, file) == O::Proceed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  while (!input.empty() && lines.size() < 6) {
    std::size_t lf = input.find('\n');
    lines.push_back(input.substr(0, lf));
    input = lf == std::string_view::npos ? std::string_view{} : input.substr(lf + 1);
  }
  if (lines.empty()) return 0;
  std::string_view numbers = lines[0];
  uint64_t file_size = read_number(numbers), a = read_number(numbers), b = read_number(numbers);
  auto line = [&](std::size_t i) -> std::optional<std::string_view> {
    if (i < lines.size()) return lines[i];
    return std::nullopt;
  };
  check_range(line(1).value_or(""), file_size, a, b);
  // Modification times from 1970 to the year 9999, the span an HTTP date can write.
  const std::time_t modified = static_cast<std::time_t>(file_size % 253402300799ull) + 1;
  check_conditions({line(2), line(3), line(4), line(5)}, file_size, modified);
  return 0;
}
