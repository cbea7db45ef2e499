// Page selection and the site's pages: paths with their page and status,
// through the whole page request handler, against the golden documents, and
// the selection taken from the route table's match.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "website/client/app/page_handler.hpp"
#include "render/page_document.hpp"
#include "render/page_expectations.hpp"
#include "render/scoped_env.hpp"
#include "website/client/app/app.hpp"
#include "website/client/app/key_table.hpp"
#include "website/client/app/location.hpp"
#include "server/application.hpp"
#include "website/client/app/router.hpp"
#include "website/client/app/site_routes.hpp"

namespace tessel::site {
namespace {

using namespace tessel::testing;

struct PageCase {
  const char* target;
  const char* golden;  // its document is tests/golden/NAME.html; "any" is the catch-all's, the not-found page
  uint16_t status;
};

const PageCase page_cases[] = {
    {"/", "index", 200},
    {"/tidepool", "tidepool", 200},
    {"/tidepool?x=1", "tidepool", 200},  // the query is not part of the location
    {"/ostrel", "ostrel", 200},
    {"/lumenray", "any", 404},    // linked from the navigation bar
    {"/tidepool/", "any", 404},   // trailing slash; no redirect
    {"//", "any", 404},           // two trailing slashes do not match the root
    {"/Tidepool", "any", 404},    // case-sensitive
    {"/%74idepool", "any", 404},  // escapes are not decoded before matching
    {"/ostrel/extra", "any", 404},
    {"/ostrel/../tidepool", "tidepool", 200},  // dot segments are resolved
    {"/a/b/c", "any", 404},
    {"/tidepool/.", "any", 404},  // "/tidepool/"
    {"/tidepool/./", "any", 404},
    {"/x/..", "index", 200},  // "/"
    {"/..", "index", 200},
    {"/%2e%2E", "index", 200},
    {"\\tidepool", "tidepool", 200},
    {"/ostrel\\", "any", 404},  // "/ostrel/"
    {"/pkgx", "any", 404},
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
    GoldenParts golden = golden_parts(c.golden);
    EXPECT_EQ(document.head_text, golden.head_text) << c.target;
    EXPECT_EQ(document.first_body_chunk, golden.first_body_chunk) << c.target;
  }
}

// Every route of the site has its golden document, and it is what the route
// renders; no document is left of a route that is gone. scripts/refresh-golden
// writes them.
TEST(Pages, EveryRouteHasItsGoldenDocument) {
  CleanFrameEnv env;
  auto pages = golden_pages();
  ASSERT_TRUE(pages) << pages.error();
  EXPECT_EQ(pages.value().size(), collect_route_listing().size());
  std::set<std::string> files;
  for (const GoldenPage& page : pages.value()) {
    auto rendered = render_golden_document(page.target);
    ASSERT_TRUE(rendered) << page.target << ": " << rendered.error();
    EXPECT_EQ(read_golden(page.name), rendered.value()) << page.name << ".html, rendered from " << page.target;
    files.insert(page.name + ".html");
  }
  for (const auto& entry : std::filesystem::directory_iterator(golden_directory())) {
    if (entry.path().extension() != ".html") continue;
    EXPECT_EQ(files.count(entry.path().filename().string()), 1u) << entry.path() << ": no route has it";
  }
}

// The keys of every page, read as the bundle's key table reads them: none
// twice and no closing marker in the head; the body opens with the closing
// markers of the head's registrations (one per link, each the key after its
// link's, and the title's), and of the keys up to the highest only the one
// of the route definitions' fragment is never written.
TEST(Pages, KeysOfTheBodyShell) {
  CleanFrameEnv env;
  for (const PageCase& c : page_cases) {
    TestRequest request(c.target);
    PageDocument document;
    ASSERT_TRUE(handle_page_request(request.request, site_settings(), "GET", document).ok());
    std::vector<uint8_t> places;
    std::string error;
    ASSERT_TRUE(read_document_keys(document.head_text, document.first_body_chunk, places, error))
        << c.target << ": " << error;
    std::size_t links = 0, unwritten = 0;
    for (std::size_t n = 1; n < places.size(); ++n) {
      if (places[n] == 0) ++unwritten;
      if (places[n] != HEAD_ATTRIBUTE) continue;
      ++links;
      EXPECT_TRUE(n + 1 < places.size() && places[n + 1] == BODY_MARKER) << c.target << " key " << n;
    }
    EXPECT_EQ(unwritten, 1u) << c.target;
    EXPECT_GE(links, 1u) << c.target;

    std::string_view body = document.first_body_chunk;
    ASSERT_TRUE(body.starts_with("<body>")) << c.target;
    body.remove_prefix(6);
    std::size_t opening_markers = 0;
    for (; body.starts_with("<!--hk="); ++opening_markers) body.remove_prefix(body.find("-->") + 3);
    EXPECT_EQ(opening_markers, links + 1) << c.target;  // the links' and the title's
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
  GoldenParts golden = golden_parts("index");
  EXPECT_EQ(document.first_body_chunk, golden.first_body_chunk);
  EXPECT_EQ(document.head_text, golden.head_text);
}

}  // namespace
}  // namespace tessel::site
