// Path patterns, branch scores and order, matching, and the route listing.
#include "website/client/app/route_match.hpp"

#include <gtest/gtest.h>

#include "website/client/app/app.hpp"
#include "website/client/app/router.hpp"

namespace tessel::site {
namespace {

// Collects what Segments yields into owned strings so that a whole split can be compared at once.
// next() fills the view and returns false when the text is used up, which ends the loop.
std::vector<std::string> segments_of(std::string_view text) {
  std::vector<std::string> out;
  Segments segments(text);
  for (std::string_view segment; segments.next(segment);) out.emplace_back(segment);
  return out;
}

TEST(RouteMatch, Segments) {
  using List = std::vector<std::string>;
  // Text made only of slashes gives no segments, not even the empty one that a slash after a name
  // adds. "/" and "//" are therefore alike here, though the Match cases below tell them apart for
  // the root pattern.
  EXPECT_EQ(segments_of(""), List{});
  EXPECT_EQ(segments_of("/"), List{});
  EXPECT_EQ(segments_of("//"), List{});
  EXPECT_EQ(segments_of("/tidepool"), List{"tidepool"});
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(segments_of("/tidepool/"), (List{"tidepool", ""}));  // a trailing slash counts
  // A run of slashes acts as one separator: at the end it leaves a single empty segment, in the
  // middle none.
  EXPECT_EQ(segments_of("/tidepool//"), (List{"tidepool", ""}));
  EXPECT_EQ(segments_of("/a//b"), (List{"a", "b"}));
  EXPECT_EQ(segments_of("a/b"), (List{"a", "b"}));
}

TEST(RouteMatch, Scores) {
  struct Case {
    std::string_view pattern;
    int64_t score;
  } cases[] = {
      {"", 0},         {"/tidepool", 4}, {"/*any", -1}, {"/a/:id", 7},  // 2 segments + 3 + 2
      {"/a/*rest", 3},                                                  // 1 - 1 + 3
      {"/:x", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(pattern_score(PathPattern::parse(c.pattern)), c.score) << c.pattern;
  // The pattern score is scaled by 10000 and the route's index subtracted: 4 * 10000 - 2. The
  // index so settles ties in favour of the earlier route without outweighing a difference in
  // pattern score.
  EXPECT_EQ(branch_score(PathPattern::parse("/ostrel"), 2), 39998);
  EXPECT_EQ(branch_score(PathPattern::parse("/*any"), 3), -10003);
  EXPECT_EQ(drop_trailing_slashes("/a//"), "/a");
}

// The selection splits the location once for all branches: it chooses the
// first branch that match_path_pattern accepts, for parameters, splats, both
// trailing-slash policies and a location longer than the split holds.
TEST(RouteMatch, SelectionIsTheFirstMatchingBranch) {
  const RouteDefinition tree[] = {
      {.path = "/a/:id"},   {.path = "/a/b/"},    {.path = "/a/b"},
      {.path = "/a/*rest"}, {.path = "/:x/:y/c"}, {.path = "/p/q/r/s/t/u/v/w/x/y/z/1/2/3/4/5/6"},
      {.path = "/*"},
  };
  // Seventeen segments, tried below as is, with a trailing slash and with one segment too many.
  std::string long_path = "/p/q/r/s/t/u/v/w/x/y/z/1/2/3/4/5/6";
  const std::string locations[] = {
      "/",          "//",     "/a",     "/a/",     "/a/b",     "/a/b/",  "/a/b//",  "/a//b",         "/a/x",
      "/a/x/",      "/a/x/y", "/q/r/c", "/q/r/c/", "/q/r/c//", "/%2e/b", long_path, long_path + "/", long_path + "/7",
      "/only/that",
  };
  for (TrailingSlash policy : {TrailingSlash::Drop, TrailingSlash::Exact}) {
    std::vector<Branch> branches = form_branches(tree, policy);
    for (std::string_view location : locations) {
      // The reference answer: a plain scan in branch order, matching each pattern on its own.
      std::size_t first = 0;
      while (first < branches.size() && !match_path_pattern(branches[first].pattern, location)) ++first;
      std::optional<std::size_t> chosen = select_branch(branches, location);
      // Stops the test before an empty optional is dereferenced below.
      ASSERT_TRUE(chosen) << location;
      EXPECT_EQ(*chosen, first) << location << (policy == TrailingSlash::Drop ? " drop" : " exact");
    }
  }
}

// Branches run from highest to lowest score, not in tree order. "/tidepool" has index 1 (40000 -
// 1) and leads, while the root, index 0 with score 0, comes third.
TEST(RouteMatch, BranchOrderOfTheSite) {
  std::vector<Branch> branches = form_branches(app_route_tree(), TrailingSlash::Drop);
  // Must be fatal, since the loop below indexes four branches.
  ASSERT_EQ(branches.size(), 4u);
  struct Expected {
    std::string_view path;
    int64_t score;
  } expected[] = {{"/tidepool", 39999}, {"/ostrel", 39998}, {"", 0}, {"/*any", -10003}};
  for (std::size_t i = 0; i < 4; ++i) {
    // A branch holds its route's index in the tree, so the path is looked up through it.
    EXPECT_EQ(app_route_tree()[branches[i].route].path, expected[i].path);
    EXPECT_EQ(branches[i].score, expected[i].score);
  }
}

TEST(RouteMatch, Match) {
  struct Case {
    std::string_view pattern, location;
    bool matches;
    // Expected only when the location matches; the defaults let the other rows leave them out.
    std::string path = {};
    std::vector<std::pair<std::string, std::string>> params = {};
  } cases[] = {
      {"", "/", true, "/"},
      {"", "//", false},  // two trailing slashes do not match the root
      {"", "/x", false},
      {"/tidepool", "/tidepool", true, "/tidepool"},
      {"/tidepool", "/tidepool/", false},   // the trailing slash is a segment
      {"/tidepool", "/Tidepool", false},    // case-sensitive
      {"/tidepool", "/%74idepool", false},  // no decoding before matching
      {"/tidepool", "/", false},
      {"/ostrel", "/ostrel/extra", false},
      {"/*any", "/", true, "/", {{"any", ""}}},
      {"/*any", "//", true, "/", {{"any", "/"}}},
      {"/*any", "/a/b", true, "/", {{"any", "a/b"}}},
      {"/*any", "/a/b/", true, "/", {{"any", "a/b/"}}},
      {"/*any", "/a//", true, "/", {{"any", "a//"}}},
      {"/*", "/a", true, "/"},  // an unnamed splat yields no value
      {"/a/*rest", "/a", true, "/a", {{"rest", ""}}},
      {"/a/*rest", "/b", false},
      {"/u/:id", "/u/%41b", true, "/u/%41b", {{"id", "Ab"}}},  // a parameter is decoded
      {"/u/:id", "/u", false},
  };
  for (const Case& c : cases) {
    RouteMatch details;
    PathPattern pattern = PathPattern::parse(c.pattern);
    EXPECT_EQ(match_path_pattern(pattern, c.location), c.matches) << c.pattern << " " << c.location;
    // Asking for details must not change the verdict, so both forms of the call are checked.
    EXPECT_EQ(match_path_pattern(pattern, c.location, &details), c.matches);
    if (!c.matches) continue;
    // For a splat, the path is the part matched before it, and the splat keeps the rest as
    // received, inner and trailing slashes included. The path also keeps its escapes: "/u/%41b"
    // stays so while id becomes "Ab".
    EXPECT_EQ(details.path, c.path) << c.pattern << " " << c.location;
    EXPECT_EQ(details.params, c.params) << c.pattern << " " << c.location;
  }
}

TEST(RouteMatch, RouteListing) {
  RouteListing listing = collect_app_routes();
  ASSERT_EQ(listing.size(), 4u);
  // The listing follows branch order, highest score first, with the root as an empty route_path.
  const char* paths[] = {"/tidepool", "/ostrel", "", "/*any"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(listing[i].route_path, paths[i]);
    EXPECT_EQ(listing[i].path, "");
    EXPECT_EQ(listing[i].mode, RenderMode::OutOfOrder);
    EXPECT_EQ(listing[i].methods, std::vector<HttpMethod>{HttpMethod::GET});
  }
  // Eight entries here would mean that the first collection's routes had carried over.
  EXPECT_EQ(collect_app_routes().size(), 4u);  // a second collection records the same
}

}  // namespace
}  // namespace tessel::site
