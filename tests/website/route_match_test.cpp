// Path patterns, branch scores and order, matching, and the route listing,
// on small route trees of their own; the site's listing against its tree.
#include "website/client/app/route_match.hpp"

#include <gtest/gtest.h>

#include "http/route_listing.hpp"
#include "render/hydration_key.hpp"
#include "render/render_arena.hpp"
#include "render/request_context.hpp"
#include "website/client/app/app.hpp"
#include "website/client/app/router.hpp"
#include "website/client/app/site_routes.hpp"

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

// Branches go by descending pattern score, the more specific first; among
// equal scores, in declaration order.
TEST(RouteMatch, BranchOrder) {
  const RouteDefinition tree[] = {
      {.path = ""},      {.path = "/b"},       {.path = "/a"},  {.path = "/a/:id"},
      {.path = "/*any"}, {.path = "/a/*rest"}, {.path = "/:x"}, {.path = "/c/"},  // "/c" under the drop policy
  };
  struct Expected {
    std::string_view path;
    int64_t score;
  } expected[] = {
      {"/a/:id", 69997},   {"/b", 39999},  {"/a", 39998}, {"/c/", 39993},
      {"/a/*rest", 29995}, {"/:x", 29994}, {"", 0},       {"/*any", -10004},
  };
  std::vector<Branch> branches = form_branches(tree, TrailingSlash::Drop);
  ASSERT_EQ(branches.size(), std::size(expected));
  for (std::size_t i = 0; i < branches.size(); ++i) {
    EXPECT_EQ(tree[branches[i].route].path, expected[i].path) << i;
    EXPECT_EQ(branches[i].score, expected[i].score) << i;
  }
  // Under the exact policy "/c/" keeps its trailing slash, an empty static
  // segment more (2 segments + 3 + 3), and goes first.
  std::vector<Branch> exact = form_branches(tree, TrailingSlash::Exact);
  EXPECT_EQ(tree[exact[0].route].path, "/c/");
  EXPECT_EQ(exact[0].score, 79993);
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

// A routes component records its tree's branches while a collector is set:
// one entry per branch in branch order, with the path as written, the mode
// and the methods (in the order of HttpMethod), the server path left empty.
TEST(RouteMatch, RouteCollection) {
  static constexpr RouteDefinition tree[] = {
      {.path = "/a", .mode = RenderMode::InOrder, .methods = {HttpMethod::POST, HttpMethod::GET}},
      {.path = "/*rest"},
      {.path = "/b/:id", .mode = RenderMode::Async},
  };
  auto collect = [] {
    RouteListing listing;
    render::reset_hydration_keys();
    render::reset_render_arena();
    render::RequestContext context;
    render::RequestContextScope scope(context);
    RouteCollectorScope collector(listing);
    (void)Router({.trailing_slash = TrailingSlash::Drop}, [] { return Routes(tree); });
    render::reset_render_arena();
    render::reset_hydration_keys();
    return listing;
  };
  RouteListing listing = collect();
  ASSERT_EQ(listing.size(), 3u);
  EXPECT_EQ(listing[0].route_path, "/b/:id");
  EXPECT_EQ(listing[0].mode, RenderMode::Async);
  EXPECT_EQ(listing[0].methods, std::vector<HttpMethod>{HttpMethod::GET});
  EXPECT_EQ(listing[1].route_path, "/a");
  EXPECT_EQ(listing[1].mode, RenderMode::InOrder);
  EXPECT_EQ(listing[1].methods, (std::vector<HttpMethod>{HttpMethod::GET, HttpMethod::POST}));
  EXPECT_EQ(listing[2].route_path, "/*rest");
  for (const RouteEntry& entry : listing) EXPECT_EQ(entry.path, "") << entry.route_path;
  EXPECT_EQ(collect().size(), 3u);  // a second collection records the same
}

// The site's route listing is its route tree: every route once, with its
// path translated to the server's syntax, its mode and methods, in branch
// order (descending pattern score, declaration order among equals).
TEST(RouteMatch, SiteListingIsItsRouteTree) {
  RouteListing listing = collect_route_listing();
  std::span<const RouteDefinition> tree = app_route_tree();
  ASSERT_EQ(listing.size(), tree.size());
  std::vector<bool> listed(tree.size(), false);
  std::optional<std::pair<int64_t, std::size_t>> previous;  // score and declaration index
  for (const RouteEntry& entry : listing) {
    std::size_t i = 0;
    while (i < tree.size() && (listed[i] || tree[i].path != entry.route_path)) ++i;
    ASSERT_LT(i, tree.size()) << entry.route_path << " is no route of the tree, or listed twice";
    listed[i] = true;
    EXPECT_EQ(entry.path, translate_route_path(tree[i].path)) << entry.route_path;
    EXPECT_EQ(entry.mode, tree[i].mode) << entry.route_path;
    EXPECT_EQ(entry.methods, tree[i].methods.list()) << entry.route_path;
    int64_t score = pattern_score(PathPattern::parse(drop_trailing_slashes(tree[i].path)));
    if (previous) {
      EXPECT_TRUE(score < previous->first || (score == previous->first && i > previous->second)) << entry.route_path;
    }
    previous = {score, i};
  }
}

}  // namespace
}  // namespace tessel::site
