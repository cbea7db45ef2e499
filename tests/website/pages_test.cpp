// Page selection and the four pages: paths with their page and status,
// through the whole page request handler, and the selection taken from the
// route table's match.
#include <gtest/gtest.h>

#include "website/client/app/page_handler.hpp"
#include "render/page_document.hpp"
#include "render/page_expectations.hpp"
#include "render/scoped_env.hpp"
#include "website/client/app/app.hpp"
#include "website/client/app/location.hpp"
#include "server/application.hpp"
#include "website/client/app/router.hpp"
#include "website/client/app/site_routes.hpp"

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
    {"/tidepool?x=1", tidepool_markup, 200},  // the query is not part of the location
    {"/ostrel", ostrel_markup, 200},
    {"/lumenray", not_found_markup, 404},    // linked from the navigation bar
    {"/tidepool/", not_found_markup, 404},   // trailing slash; no redirect
    {"//", not_found_markup, 404},           // two trailing slashes do not match the root
    {"/Tidepool", not_found_markup, 404},    // case-sensitive
    {"/%74idepool", not_found_markup, 404},  // escapes are not decoded before matching
    {"/ostrel/extra", not_found_markup, 404},
    {"/ostrel/../tidepool", tidepool_markup, 200},  // dot segments are resolved
    {"/a/b/c", not_found_markup, 404},
    {"/tidepool/.", not_found_markup, 404},  // "/tidepool/"
    {"/tidepool/./", not_found_markup, 404},
    {"/x/..", home_markup, 200},  // "/"
    {"/..", home_markup, 200},
    {"/%2e%2E", home_markup, 200},
    {"\\tidepool", tidepool_markup, 200},
    {"/ostrel\\", not_found_markup, 404},  // "/ostrel/"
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

// What the route table matched decides the page only where a full selection
// gives the same page (a literal's own path, or the catch-all for a plain
// path that is none of the literals'): for each path, the page the route table's match yields
// is the full selection's, and the answer is byte for byte the one a full
// selection renders. `shared` says where the match decides without matching.
struct SharedCase {
  const char* target;
  bool shared;
};

const SharedCase shared_cases[] = {
    {"/", true},
    {"/tidepool", true},
    {"/ostrel", true},
    {"/tidepool?x=1", true},  // the query is not part of the location
    {"/tidepool?", true},
    {"/tidepool/", true},  // trailing slash: the catch-all, none of the literals
    {"/tidepool//", false},
    {"//tidepool", false},  // empty segments: the selection drops them
    {"//", false},
    {"/./tidepool", false},  // dot segments: resolved by the selection only
    {"/ostrel/../tidepool", false},
    {"/tidepool/..", false},
    {"/%2e%2E", false},
    {"/%74idepool", true},  // percent-encoded: matched as received
    {"/tidepool%2F", true},
    {"/t%C3%A9", true},
    {"/t\xc3\xa9", false},   // bytes the location percent-encodes
    {"/\\tidepool", false},  // "\\" is a separator to the selection only
    {"/ostrel\\", false},
    {"/Tidepool", true},
    {"/lumenray", true},  // not found: the splat
    {"/ostrel/extra/deeper/path", true},
    {"/*any", true},
    {"/{tail:.*}", false},
};

TEST(Pages, RouteTableMatchSelectsAsTheFullSelection) {
  CleanFrameEnv env;
  RouteListing listing = collect_route_listing();
  std::unique_ptr<Application> application = make_application(site_settings(), listing);
  std::span<const Branch> branches = app_route_selection().branches();
  auto handler = make_page_handler(site_settings());
  auto answer = [&](const Request& request, const PageRouteMatch& match) {
    std::string out;
    Exchange exchange{out, "Sat, 26 Dec 2026 09:00:00 GMT"};
    handler(request, match, exchange);
    EXPECT_FALSE(exchange.abandoned) << request.target;
    return out;
  };
  for (const SharedCase& c : shared_cases) {
    TestRequest request(c.target);
    tessel::RouteMatch match = application->route(request.request);
    ASSERT_EQ(match.kind, ServiceKind::page) << c.target;
    std::string location = parse_location_path(request.request.path);
    std::optional<std::size_t> full = select_branch(branches, location);
    ASSERT_TRUE(full) << c.target;
    std::size_t first = 0;  // pattern by pattern
    while (first < branches.size() && !match_path_pattern(branches[first].pattern, location)) ++first;
    EXPECT_EQ(full, first) << c.target;

    BranchChoice choice = app_route_selection().select(request.request.path, &match.page);
    EXPECT_EQ(choice.branch, full) << c.target;
    EXPECT_EQ(choice.from_route_table, c.shared) << c.target;

    PageRouteMatch unshared{listing.size(), match.page.method, false};  // names no entry: the full selection
    EXPECT_FALSE(app_route_selection().select(request.request.path, &unshared).from_route_table);
    EXPECT_EQ(answer(request.request, match.page), answer(request.request, unshared)) << c.target;
  }
}

// A match that names another entry, or none the tree has, leaves the
// selection to the full one; the catch-all named for a literal's path too.
TEST(Pages, RouteTableMatchOfAnotherEntryIsNotTaken) {
  RouteListing listing = collect_route_listing();
  std::span<const Branch> branches = app_route_selection().branches();
  for (std::size_t entry = 0; entry <= listing.size(); ++entry) {
    PageRouteMatch match{entry, HttpMethod::GET, true};
    for (const char* path : {"/", "/tidepool", "/ostrel", "/lumenray"}) {
      BranchChoice choice = app_route_selection().select(path, &match);
      EXPECT_EQ(choice.branch, select_branch(branches, path)) << entry << " " << path;
      bool names_path = entry < listing.size() && listing[entry].path == path;
      bool catch_all = entry + 1 == listing.size() && std::string_view(path) == "/lumenray";
      EXPECT_EQ(choice.from_route_table, names_path || catch_all) << entry << " " << path;
    }
  }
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
