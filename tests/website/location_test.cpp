// The router's location: the request path parsed by the URL Standard's path
// rules for a special scheme. Expected values follow the Standard's path
// start state and path state.
#include "website/client/app/location.hpp"

#include <gtest/gtest.h>

namespace tessel::site {
namespace {

TEST(Location, ParsePath) {
  struct Case {
    std::string_view input, expected;
  } cases[] = {
      {"/", "/"},
      {"", "/"},  // an empty path is "/"
      {"/tidepool", "/tidepool"},
      {"/tidepool/", "/tidepool/"},  // a trailing slash is kept
      {"//", "//"},                  // two empty segments
      {"/a//b", "/a//b"},
      {"/a/./b", "/a/b"},     // single-dot segment removed
      {"/a/../b", "/b"},      // double-dot removes the previous segment
      {"/a/%2e%2E/b", "/b"},  // percent-encoded dots, any case
      {"/a/.%2e/b", "/b"},
      {"/a/%2E./b", "/b"},
      {"/a/%2e/b", "/a/b"},
      {"/a/%2e%2e%2e/b", "/a/%2e%2e%2e/b"},  // three dots are an ordinary segment
      {"/a/.../b", "/a/.../b"},
      {"/..", "/"},  // above the root stays at the root
      {"/../..", "/"},
      {"/.", "/"},
      {"/a/..", "/"},  // a final dot segment leaves an empty segment
      {"/a/b/..", "/a/"},
      {"/a/b/.", "/a/b/"},
      {"/a/b/./", "/a/b/"},
      {"/ostrel/../tidepool", "/tidepool"},
      {"/tidepool/.", "/tidepool/"},
      {"/a\\b", "/a/b"},  // backslash is a separator
      {"\\tidepool", "/tidepool"},
      {"/a\\..\\b", "/b"},
      {"tidepool", "/tidepool"},  // no leading slash
      {"/ä", "/%C3%A4"},          // non-ASCII: UTF-8 bytes, upper-case hex
      {"/€", "/%E2%82%AC"},
      {"/%7e", "/%7e"},                // existing escapes kept as received
      {"/%74idepool", "/%74idepool"},  // and not decoded
      {"/%zz", "/%zz"},                // a bad escape is kept too
      {"/Tidepool", "/Tidepool"},      // case unchanged
      {"/a b", "/a%20b"},              // the path percent-encode set
      {"/\"<>`{}^", "/%22%3C%3E%60%7B%7D%5E"},
      {"/!$&'()*+,;=:@~[]|", "/!$&'()*+,;=:@~[]|"},  // allowed as they are
      {"/a\x7f", "/a%7F"},
      {"/a\x01"
       "z",
       "/a%01z"},              // a C0 control inside the path is encoded
      {"/a\x01", "/a"},        // at the end it is stripped with the spaces
      {"/a#frag", "/a"},       // a fragment ends the path
      {"/a?q", "/a"},          // so does a query
      {"/a\tb\nc\r", "/abc"},  // tabs and line feeds removed
      {"  /a  ", "/a"},        // leading and trailing spaces stripped
      {"/a/\xff", "/a/%FF"},   // a byte that is not UTF-8, encoded as is
  };
  for (const Case& c : cases) EXPECT_EQ(parse_location_path(c.input), c.expected) << c.input;
}

// A path known to be serialized already parses to itself; the check may say
// no to such a path (a segment that only begins like a dot segment), never
// yes to one that parsing changes.
TEST(Location, SerializedPathIsKnownWithoutParsing) {
  struct Case {
    std::string_view path;
    bool serialized;
  } cases[] = {
      {"/", true},
      {"/tidepool", true},
      {"/tidepool/", true},
      {"//", true},
      {"/a//b", true},
      {"/%7e", true},
      {"/%74idepool", true},
      {"/%zz", true},
      {"/%2", true},
      {"/a%2e", true},  // not at a segment's start
      {"/a.b/c.", true},
      {"/!$&'()*+,;=:@~[]|", true},
      {"", false},
      {"tidepool", false},
      {"/.", false},
      {"/..", false},
      {"/a/./b", false},
      {"/a/%2E", false},
      {"/a/%2e%2E/b", false},
      {"/a/.%2e", false},
      {"/.well-known", false},  // no dot segment, but begins like one
      {"/a/%2e%2e%2e/b", false},
      {"/a\\b", false},
      {"/a b", false},
      {"/a\x7f", false},
      {"/\xc3\xa4", false},
      {"/a?q", false},
      {"/a#f", false},
      {"/a\tb", false},
      {" /a", false},
      {"/a ", false},
      {"/\"<>`{}^", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_serialized_location_path(c.path), c.serialized) << c.path;
    if (c.serialized) {
      EXPECT_EQ(parse_location_path(c.path), c.path);
    }
    bool empty_segment = std::string_view(c.path).find("//") != std::string_view::npos;
    EXPECT_EQ(is_serialized_location_path_without_empty_segments(c.path), c.serialized && !empty_segment) << c.path;
  }
}

TEST(Location, AppendsAfterExistingText) {
  std::string out = "prefix/x";
  append_location_path(out, "/..");
  EXPECT_EQ(out, "prefix/x/");  // shortening never reaches text before the path
}

}  // namespace
}  // namespace tessel::site
