// The Range request header of a file answer (RFC 9110 §14.1, §14.2): one
// byte range is served, the first satisfiable one of the set.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessel {

enum class RangeOutcome {
  Ignore,         // no range named at all ("" or "bytes="): the whole file, 200
  Satisfiable,    // `first`..`last` (inclusive), 206
  Unsatisfiable,  // malformed, or no range overlaps the file: 416 "bytes */size"
  NotVisible,     // the header is not visible ASCII: 400
};

struct ByteRange {
  RangeOutcome outcome = RangeOutcome::Ignore;
  uint64_t first = 0;
  uint64_t last = 0;
};

ByteRange parse_byte_range(std::string_view header, uint64_t size);

}  // namespace tessel
