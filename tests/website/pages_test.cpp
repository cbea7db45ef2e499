// Page selection and the four pages: paths with their page and status,
// through the whole page request handler.
#include <gtest/gtest.h>

#include "website/client/app/page_handler.hpp"
#include "render/page_document.hpp"
#include "render/page_expectations.hpp"
#include "render/scoped_env.hpp"
#include "website/client/app/app.hpp"
#include "website/client/app/location.hpp"
#include "website/client/app/page_selection_cache.hpp"
#include "website/client/app/router.hpp"

namespace tessel::site {
namespace {

using namespace tessel::testing;

struct PageCase {
  const char* target;
  std::string_view markup;
  uint16_t status;
};

const PageCase page_cases[] = {
    {"/", home_markup, 200},
    {"/tidepool", tidepool_markup, 200},
    {"/tidepool?x=1", tidepool_markup, 200},        // the query is not part of the location
    {"/ostrel", ostrel_markup, 200},
    {"/lumenray", not_found_markup, 404},           // linked from the navigation bar
    {"/tidepool/", not_found_markup, 404},          // trailing slash; no redirect
    {"//", not_found_markup, 404},                  // two trailing slashes do not match the root
    {"/Tidepool", not_found_markup, 404},           // case-sensitive
    {"/%74idepool", not_found_markup, 404},         // escapes are not decoded before matching
    {"/ostrel/extra", not_found_markup, 404},
    {"/ostrel/../tidepool", tidepool_markup, 200},  // dot segments are resolved
    {"/a/b/c", not_found_markup, 404},
    {"/tidepool/.", not_found_markup, 404},         // "/tidepool/"
    {"/tidepool/./", not_found_markup, 404},
    {"/x/..", home_markup, 200},                    // "/"
    {"/..", home_markup, 200},
    {"/%2e%2E", home_markup, 200},
    {"\\tidepool", tidepool_markup, 200},
    {"/ostrel\\", not_found_markup, 404},           // "/ostrel/"
    {"/pkgx", not_found_markup, 404},
};

TEST(Pages, EveryPathGetsItsPageAndStatus) {
  CleanFrameEnv env;
  for (const PageCase& c : page_cases) {
    TestRequest request(c.target);
    PageDocument document;
    Status<std::string> rendered = handle_page_request(request.request, site_settings(), "GET", document);
    ASSERT_TRUE(rendered.ok()) << rendered.error();
    EXPECT_EQ(document.status, c.status) << c.target;
    EXPECT_TRUE(document.headers.empty()) << c.target;
    EXPECT_EQ(document.head_text, expected_head_text()) << c.target;  // same head on every page
    EXPECT_EQ(document.first_body_chunk, expected_first_body_chunk(c.markup)) << c.target;
  }
}

TEST(Pages, KeysOfTheBodyShell) {
  CleanFrameEnv env;
  for (const PageCase& c : page_cases) {
    TestRequest request(c.target);
    PageDocument document;
    ASSERT_TRUE(handle_page_request(request.request, site_settings(), "GET", document).ok());
    const std::string& body = document.first_body_chunk;
    EXPECT_TRUE(body.starts_with("<body><!--hk=0-0-0-4--><!--hk=0-0-0-6--><!--hk=0-0-0-7-->")) << c.target;
    for (const char* absent : {"0-0-0-3\"", "0-0-0-3-", "0-0-0-5\"", "0-0-0-5-", "0-0-0-20"}) {
      EXPECT_EQ(body.find(absent), std::string::npos) << c.target << " " << absent;
    }
    EXPECT_NE(document.head_text.find("data-hk=\"0-0-0-3\""), std::string::npos);
    EXPECT_NE(document.head_text.find("data-hk=\"0-0-0-5\""), std::string::npos);
  }
}

// A cached selection gives the page an uncached one gives.
TEST(Pages, SelectionCacheAgreesWithUncachedSelection) {
  CleanFrameEnv env;
  std::vector<Branch> branches = form_branches(app_route_tree(), TrailingSlash::Drop);
  // More distinct paths than the cache holds, visited twice, so entries are evicted and hit.
  std::vector<std::string> paths;
  for (const PageCase& c : page_cases) paths.emplace_back(std::string_view(c.target).substr(0, std::string_view(c.target).find('?')));
  for (int i = 0; i < 40; ++i) paths.push_back("/p" + std::to_string(i));
  page_selection_cache().clear();
  for (int round = 0; round < 2; ++round) {
    for (const std::string& path : paths) {
      std::optional<std::size_t> uncached = select_branch(branches, parse_location_path(path));
      ASSERT_TRUE(uncached);
      PageComponent expected = app_route_tree()[branches[*uncached].route].page;

      TestRequest request(path);
      PageDocument document;
      ASSERT_TRUE(handle_page_request(request.request, site_settings(), "GET", document).ok());
      // The page shown identifies the component: compare with rendering it alone.
      std::string_view markup = expected == app_route_tree()[0].page   ? home_markup
                                : expected == app_route_tree()[1].page ? tidepool_markup
                                : expected == app_route_tree()[2].page ? ostrel_markup
                                                                       : not_found_markup;
      EXPECT_EQ(document.first_body_chunk, expected_first_body_chunk(markup)) << path << " round " << round;
    }
  }
  EXPECT_EQ(page_selection_cache().size(), PageSelectionCache::capacity);
}

TEST(Pages, SelectionCacheKeepsTheMostRecentlyUsed) {
  PageSelectionCache cache;
  int router = 0;
  for (std::size_t i = 0; i < PageSelectionCache::capacity; ++i) cache.insert(&router, "/p" + std::to_string(i), i);
  EXPECT_EQ(cache.find(&router, "/p0"), 0u);  // now the most recent
  cache.insert(&router, "/new", 99);          // drops "/p1", the least recently used
  EXPECT_EQ(cache.find(&router, "/p1"), std::nullopt);
  EXPECT_EQ(cache.find(&router, "/p0"), 0u);
  EXPECT_EQ(cache.find(&router, "/new"), 99u);
  int other_router = 0;
  EXPECT_EQ(cache.find(&other_router, "/new"), std::nullopt);  // keyed by the router too
  EXPECT_EQ(cache.size(), PageSelectionCache::capacity);
}

// Collecting the route listing leaves nothing that changes later renders.
TEST(Pages, RouteListingBuildLeavesRendersUnchanged) {
  CleanFrameEnv env;
  (void)collect_app_routes();
  TestRequest request("/");
  PageDocument document;
  ASSERT_TRUE(handle_page_request(request.request, site_settings(), "GET", document).ok());
  EXPECT_EQ(document.first_body_chunk, expected_first_body_chunk(home_markup));
  EXPECT_EQ(document.head_text, expected_head_text());
}

}  // namespace
}  // namespace tessel::site
