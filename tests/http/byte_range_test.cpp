#include "http/byte_range.hpp"

#include <gtest/gtest.h>

namespace tessel {
namespace {

constexpr auto Ignore = RangeOutcome::Ignore;
constexpr auto Ok = RangeOutcome::Satisfiable;
constexpr auto Bad = RangeOutcome::Unsatisfiable;
constexpr auto NotVisible = RangeOutcome::NotVisible;

TEST(ByteRange, Parse) {
  struct Case {
    std::string header;
    uint64_t size;
    RangeOutcome outcome;
    uint64_t first = 0, last = 0;
  } cases[] = {
      {"bytes=0-9", 100, Ok, 0, 9},
      {"bytes=90-", 100, Ok, 90, 99},                       // open end
      {"bytes=90-1000", 100, Ok, 90, 99},                   // last clipped to the file
      {"bytes=-10", 100, Ok, 90, 99},                       // suffix
      {"bytes=-1000", 100, Ok, 0, 99},                      // suffix longer than the file: all of it
      {"bytes=99-99", 100, Ok, 99, 99},                     // the last byte
      {"BYTES=0-0", 100, Ok, 0, 0},                         // the unit is case-insensitive
      {"bytes=500-600, 0-9", 100, Ok, 0, 9},                // first range that overlaps the file
      {"bytes=5-9,0-1", 100, Ok, 5, 9},                     // first listed, not lowest
      {"bytes= 0-9 ,\t, 20-29", 100, Ok, 0, 9},             // spacing and empty elements
      {"bytes=0-99999999999999999999999", 100, Ok, 0, 99},  // saturating, not overflowing
      {"bytes=500-600", 100, Bad},                          // wholly past the end
      {"bytes=100-", 100, Bad},                             // starts at the size
      {"bytes=-0", 100, Bad},                               // empty suffix
      {"bytes=0-0", 0, Bad},                                // nothing in an empty file
      {"bytes=-5", 0, Bad},
      {"bytes=9-0", 100, Bad},      // last before first: malformed
      {"bytes=0-9,9-0", 100, Bad},  // one malformed range spoils the set
      {"bytes=a-9", 100, Bad},
      {"bytes=0-9x", 100, Bad},
      {"bytes=0", 100, Bad},  // no dash
      {"bytes=--5", 100, Bad},
      {"bytes=+1-5", 100, Bad},
      {"items=0-9", 100, Bad},  // unknown unit
      {"bytes 0-9", 100, Bad},
      {"", 100, Ignore},  // names no range at all: the whole file
      {"bytes=", 100, Ignore},
      {"bytes= , ,", 100, Ignore},
      {"bytes=0-9\x01", 100, NotVisible},  // control byte
      {"bytes=0-9\x7f", 100, NotVisible},
      {"bytes=\xc3\xa9", 100, NotVisible},  // non-ASCII
  };
  for (const auto& c : cases) {
    const ByteRange range = parse_byte_range(c.header, c.size);
    EXPECT_EQ(range.outcome, c.outcome) << c.header;
    if (c.outcome == Ok) {
      EXPECT_EQ(range.first, c.first) << c.header;
      EXPECT_EQ(range.last, c.last) << c.header;
    }
  }
}

}  // namespace
}  // namespace tessel
