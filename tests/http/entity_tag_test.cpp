#include "http/entity_tag.hpp"

#include <gtest/gtest.h>

namespace tessel {
namespace {

TEST(EntityTag, FourLowerCaseHexNumbers) {
  EXPECT_EQ(EntityTag(0x1a2b, 100, 0x65f0a1b2, 123456789).text(), "\"1a2b:64:65f0a1b2:75bcd15\"");
  EXPECT_EQ(EntityTag(0, 0, 0, 0).text(), "\"0:0:0:0\"");
  EXPECT_EQ(EntityTag(UINT64_MAX, UINT64_MAX, UINT64_MAX, 999999999).text(),
            "\"ffffffffffffffff:ffffffffffffffff:ffffffffffffffff:3b9ac9ff\"");
}

TEST(EntityTag, ListMatching) {
  constexpr std::string_view tag = "\"1:2:3:4\"";
  struct Case {
    const char* list;
    bool strong;
    bool weak;
  } cases[] = {
      {"\"1:2:3:4\"", true, true},
      {"*", true, true},
      {"  *  ", true, true},
      {"W/\"1:2:3:4\"", false, true},          // a weak tag never matches strongly
      {"\"x\", \"1:2:3:4\"", true, true},      // any listed tag
      {"\"x\",,\t\"1:2:3:4\" ,", true, true},  // empty list elements and spacing
      {"\"1:2:3:5\"", false, false},
      {"\"1:2:3:4", false, false},           // unterminated
      {"1:2:3:4", false, false},             // unquoted
      {"w/\"1:2:3:4\"", false, false},       // the weak prefix is case-sensitive
      {"bogus, \"1:2:3:4\"", false, false},  // reading stops at what is not a tag
      {"\"*\"", false, false},               // a quoted star is an ordinary tag
      {"*, \"x\"", false, false},            // "*" only on its own
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entity_tag_list_matches(c.list, tag, TagComparison::Strong), c.strong) << c.list;
    EXPECT_EQ(entity_tag_list_matches(c.list, tag, TagComparison::Weak), c.weak) << c.list;
  }
  // A file without a tag is still matched by "*", and by nothing else.
  EXPECT_TRUE(entity_tag_list_matches("*", std::nullopt, TagComparison::Strong));
  EXPECT_FALSE(entity_tag_list_matches("\"1:2:3:4\"", std::nullopt, TagComparison::Weak));
}

}  // namespace
}  // namespace tessel
