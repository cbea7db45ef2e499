/*
 * Checks how conditional request headers decide between sending a file, refusing the request and
 * answering that the client's copy is current. Tables of headers are run against one fixed tag and
 * modification time: evaluate_preconditions gives the outcome for the whole request, and
 * if_range_matches tells whether a single If-Range value still names the current file. Both are
 * then run with empty validators, where a star can still match but a tag or a date has nothing to
 * be compared with.
 */
#include "http/preconditions.hpp"

#include <gtest/gtest.h>

namespace tessel {
namespace {

constexpr auto Proceed = PreconditionOutcome::Proceed;
constexpr auto Failed = PreconditionOutcome::PreconditionFailed;
constexpr auto NotModified = PreconditionOutcome::NotModified;

// The third number, 5f5e100, is 100000000 in hex, the same second as `modified`, so tag and date
// describe one state of a file. The weak and altered tags in the tables spell it out again and
// must change with it.
constexpr std::string_view tag = "\"a:64:5f5e100:0\"";
constexpr std::time_t modified = 100000000;  // Sat, 03 Mar 1973 09:46:40 GMT
constexpr const char* at_modified = "Sat, 03 Mar 1973 09:46:40 GMT";
constexpr const char* second_before = "Sat, 03 Mar 1973 09:46:39 GMT";
constexpr const char* second_after = "Sat, 03 Mar 1973 09:46:41 GMT";

TEST(Preconditions, Evaluate) {
  using H = ConditionalHeaders;
  struct Case {
    const char* what;
    // Headers left out of the designated initializer keep their default, which counts as absent.
    // An empty H{} therefore puts no condition on the request and proceeds.
    H headers;
    PreconditionOutcome outcome;
  } cases[] = {
      {"no conditions", H{}, Proceed},
      {"If-Match the tag", H{.if_match = tag}, Proceed},
      {"If-Match star", H{.if_match = "*"}, Proceed},
      {"If-Match another tag", H{.if_match = "\"other\""}, Failed},
      {"If-Match weak form of the tag: strong comparison fails", H{.if_match = "W/\"a:64:5f5e100:0\""}, Failed},
      {"If-Unmodified-Since the modification second", H{.if_unmodified_since = at_modified}, Proceed},
      {"If-Unmodified-Since a second earlier", H{.if_unmodified_since = second_before}, Failed},
      {"If-Unmodified-Since unparsable is ignored", H{.if_unmodified_since = "yesterday"}, Proceed},
      {"If-None-Match the tag", H{.if_none_match = tag}, NotModified},
      {"If-None-Match weak form of the tag", H{.if_none_match = "W/\"a:64:5f5e100:0\""}, NotModified},
      {"If-None-Match star", H{.if_none_match = "*"}, NotModified},
      {"If-None-Match another tag", H{.if_none_match = "\"other\""}, Proceed},
      {"If-Modified-Since the modification second", H{.if_modified_since = at_modified}, NotModified},
      {"If-Modified-Since later", H{.if_modified_since = second_after}, NotModified},
      {"If-Modified-Since a second earlier", H{.if_modified_since = second_before}, Proceed},
      {"If-Modified-Since unparsable is ignored", H{.if_modified_since = "not a date"}, Proceed},
      {"If-None-Match present: If-Modified-Since is not consulted",
       H{.if_none_match = "\"other\"", .if_modified_since = second_after}, Proceed},
      {"refusals come before 304", H{.if_match = "\"other\"", .if_none_match = tag}, Failed},
      {"If-Unmodified-Since refuses even when If-Match passes",
       H{.if_match = tag, .if_unmodified_since = second_before}, Failed},
  };
  for (const auto& c : cases) EXPECT_EQ(evaluate_preconditions(c.headers, {tag, modified}), c.outcome) << c.what;
}

TEST(Preconditions, FileWithoutValidators) {
  // A file dated before 1970 has neither tag nor date.
  const Validators none{};
  EXPECT_EQ(evaluate_preconditions({.if_match = "*"}, none), Proceed);
  EXPECT_EQ(evaluate_preconditions({.if_match = tag}, none), Failed);
  EXPECT_EQ(evaluate_preconditions({.if_none_match = "*"}, none), NotModified);
  EXPECT_EQ(evaluate_preconditions({.if_none_match = tag}, none), Proceed);
  // Both dates are picked so that a known modification time would change the result: against
  // `modified`, second_after gives NotModified and second_before gives Failed. Proceed here shows
  // that the condition was skipped for lack of a date.
  EXPECT_EQ(evaluate_preconditions({.if_modified_since = second_after}, none), Proceed);
  EXPECT_EQ(evaluate_preconditions({.if_unmodified_since = second_before}, none), Proceed);
}

TEST(Preconditions, IfRange) {
  struct Case {
    const char* what;
    std::string_view if_range;
    bool matches;
  } cases[] = {
      {"the current tag", tag, true},
      {"the current tag with blanks around it", " \"a:64:5f5e100:0\"\t", true},
      {"another tag: the file changed", "\"a:64:5f5e101:0\"", false},
      {"the weak form of the tag: strong comparison", "W/\"a:64:5f5e100:0\"", false},
      {"a list is not one tag", "\"a:64:5f5e100:0\", \"b\"", false},
      {"star is no tag here", "*", false},
      {"exactly the modification date", at_modified, true},
      {"a second later", second_after, false},
      {"a second earlier", second_before, false},
      {"not a date", "yesterday", false},
      {"empty", "", false},
  };
  // Dates must be equal here, not merely late enough: second_after satisfies If-Modified-Since as
  // NotModified in the table above, yet it does not match as If-Range.
  for (const auto& c : cases) EXPECT_EQ(if_range_matches(c.if_range, {tag, modified}), c.matches) << c.what;
  // A file without validators: a part is never safe to send.
  EXPECT_FALSE(if_range_matches("*", {}));
  EXPECT_FALSE(if_range_matches(tag, {}));
  EXPECT_FALSE(if_range_matches(at_modified, {}));
}

}  // namespace
}  // namespace tessel
