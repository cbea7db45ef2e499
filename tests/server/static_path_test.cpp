/*
 * Checks how the raw path of a request becomes a file path below a mount directory, or is refused.
 * Both tests are tables run through one helper, which starts a path at the root and lets
 * walk_mount_path extend it in place. The first table pins the resulting paths, the second pins
 * the kind and character of each refusal together with the message built from it.
 */
#include "server/static_path.hpp"

#include <gtest/gtest.h>

namespace tessel {
namespace {

using K = PathRefusalKind;
using namespace std::string_literals;

// A value from walk_mount_path means refusal and an empty optional means success. On refusal the
// path is not returned, and the word given instead matches no expected path, since those all begin
// with the root. A caller's `refusal` is overwritten either way.
std::string walk(std::string_view raw, std::optional<PathRefusal>* refusal = nullptr) {
  std::string path = "/srv/root";
  auto result = walk_mount_path(raw, path);
  if (refusal) *refusal = result;
  return result ? std::string("refused") : path;
}

// In "/a/b/../../c" the segments a and b are added, each ".." takes one off again, and c lands
// directly below the root. In "/%zz%4" neither "%" is followed by two hex digits, so both stay as
// they are.
TEST(StaticPath, KeptSegments) {
  struct Case {
    const char* raw;
    const char* path;
  } cases[] = {
      {"", "/srv/root"},  // the mount directory itself
      {"/", "/srv/root"},
      {"/tessel.js", "/srv/root/tessel.js"},
      {"//a///b/", "/srv/root/a/b"},  // empty segments skipped
      {"/a/../tessel.js", "/srv/root/tessel.js"},
      {"/a/b/../../c", "/srv/root/c"},
      {"/../../etc/passwd", "/srv/root/etc/passwd"},  // ".." never climbs above the root
      {"/a/../../..", "/srv/root"},
      {"/%2E%2E/%2e%2e/x", "/srv/root/x"},  // encoded ".." is still ".."
      {"/a%20b.txt", "/srv/root/a b.txt"},
      {"/caf%C3%A9.txt", "/srv/root/caf\xc3\xa9.txt"},
      {"/100%25.txt", "/srv/root/100%.txt"},
      {"/50%.txt", "/srv/root/50%.txt"},  // a bare "%" stays
      {"/%zz%4", "/srv/root/%zz%4"},
      {"/a+b", "/srv/root/a+b"},          // "+" is not a space in a path
      {"/a\\b", "/srv/root/a\\b"},        // backslash is an ordinary name byte here
      {"/a..b/c.", "/srv/root/a..b/c."},  // dots inside or at the end are fine
      {"/a*b", "/srv/root/a*b"},
  };
  for (const auto& c : cases) EXPECT_EQ(walk(c.raw), c.path) << c.raw;
}

// The cases also fix which refusal wins. "/..%2f..%2fetc" decodes to one segment that starts with
// a dot and contains a slash, and the slash is what gets reported.
TEST(StaticPath, Refusals) {
  struct Case {
    std::string raw;
    PathRefusal refusal;
    std::string message;
  } cases[] = {
      {"/.secret", {K::StartedWith, '.'}, "segment started with invalid character: ('.')"},
      {"/a/./b", {K::StartedWith, '.'}, "segment started with invalid character: ('.')"},
      {"/...", {K::StartedWith, '.'}, "segment started with invalid character: ('.')"},
      {"/%2Egit/config", {K::StartedWith, '.'}, "segment started with invalid character: ('.')"},
      {"/*.js", {K::StartedWith, '*'}, "segment started with invalid character: ('*')"},
      {"/c:", {K::EndedWith, ':'}, "segment ended with invalid character: (':')"},
      {"/a%3C", {K::EndedWith, '<'}, "segment ended with invalid character: ('<')"},
      {"/a>/b", {K::EndedWith, '>'}, "segment ended with invalid character: ('>')"},
      {"/a%2Fb", {K::Contained, '/'}, "segment contained invalid character ('/')"},
      {"/..%2f..%2fetc", {K::Contained, '/'}, "segment contained invalid character ('/')"},
      {"/a%00.js", {K::Contained, '\0'}, "segment contained invalid character ('\\0')"},  // escaped, not raw
      {"/%FF", {K::NotUtf8}, "path is not a valid UTF-8 string after percent-decoding"},
      {"/%C0%AF", {K::NotUtf8}, "path is not a valid UTF-8 string after percent-decoding"},     // overlong "/"
      {"/%ED%A0%80", {K::NotUtf8}, "path is not a valid UTF-8 string after percent-decoding"},  // surrogate
      {"/\xc3", {K::NotUtf8}, "path is not a valid UTF-8 string after percent-decoding"},       // raw, truncated
      {"/%2F/%FF", {K::NotUtf8}, "path is not a valid UTF-8 string after percent-decoding"},    // UTF-8 first
      {"/ok/.x/../y", {K::StartedWith, '.'}, "segment started with invalid character: ('.')"},  // walk stops there
  };
  for (const auto& c : cases) {
    std::optional<PathRefusal> refusal;
    walk(c.raw, &refusal);
    // Must stop the test when nothing was refused, as the next lines dereference the optional.
    ASSERT_TRUE(refusal) << c.raw;
    EXPECT_EQ(*refusal, c.refusal) << c.raw;
    EXPECT_EQ(path_refusal_message(*refusal), c.message) << c.raw;
  }
}

}  // namespace
}  // namespace tessel
