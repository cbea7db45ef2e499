// The router's location parser and page selection. Input lines starting with
// "@" are route patterns (the site's own route tree when there are none);
// every other line is a location. Properties: the parsed path is a plain
// serialized path that parses to itself, and a path said to be serialized
// already is its own parse; on any tree, the selection taken from a route
// table's match naming any entry as literal is the full selection; on the
// site's own tree, so is the selection taken from the real route table's
// match, and the whole page answered with that match is the page answered
// with a full selection.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "website/client/app/page_handler.hpp"
#include "fuzz_check.hpp"
#include "settings/site_settings.hpp"
#include "render/page_document.hpp"
#include "http/request.hpp"
#include "http/route_entry.hpp"
#include "website/client/app/app.hpp"
#include "website/client/app/location.hpp"
#include "server/application.hpp"
#include "website/client/app/router.hpp"
#include "website/client/app/site_routes.hpp"

using namespace tessel;
using namespace tessel::site;

namespace {

void check_parsed(const std::string& parsed) {
  FUZZ_CHECK(!parsed.empty() && parsed.front() == '/');
  for (unsigned char c : parsed) {
    FUZZ_CHECK(c > 0x20 && c < 0x7f);
    FUZZ_CHECK(c != '\\' && c != '?' && c != '#');
  }
  FUZZ_CHECK(parse_location_path(parsed) == parsed);
}

const SiteSettings& fuzz_settings() {
  static const SiteSettings settings = [] {
    SiteSettings s;
    s.output_name = "tessel";
    return s;
  }();
  return settings;
}

Request get_request(std::string_view target) {
  Request request;
  request.method = "GET";
  request.target = target;
  request.path = target.substr(0, target.find('?'));
  request.query = request.path.size() < target.size() ? target.substr(request.path.size() + 1) : std::string_view{};
  return request;
}

// The answer of the page handler to the request, handed `match`.
std::string answer_page(const Request& request, const PageRouteMatch& match) {
  static auto handler = make_page_handler(fuzz_settings());
  std::string out;
  Exchange exchange{out, "Sat, 26 Dec 2026 09:00:00 GMT"};
  handler(request, match, exchange);
  FUZZ_CHECK(!exchange.abandoned);
  return out;
}

bool is_request_target(std::string_view text) {
  if (text.empty() || text.front() != '/') return false;
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> patterns;
  std::vector<std::string_view> locations;
  while (!input.empty()) {
    std::size_t lf = input.find('\n');
    std::string_view line = input.substr(0, lf);
    input = lf == std::string_view::npos ? std::string_view{} : input.substr(lf + 1);
    if (line.starts_with('@') && patterns.size() < 8)
      patterns.emplace_back(line.substr(1));
    else
      locations.push_back(line);
  }

  std::vector<RouteDefinition> own;
  for (const std::string& p : patterns) own.push_back(RouteDefinition{.path = p});
  std::span<const RouteDefinition> routes = own.empty() ? app_route_tree() : std::span<const RouteDefinition>(own);
  TrailingSlash policy = size % 2 ? TrailingSlash::Exact : TrailingSlash::Drop;
  RouteSelection selection(routes, policy);
  std::span<const Branch> branches = selection.branches();

  static const std::unique_ptr<Application> application = make_application(fuzz_settings(), collect_route_listing());
  std::size_t rendered = 0;
  for (std::string_view location : locations) {
    std::string_view path = location.substr(0, location.find('?'));
    std::string parsed = parse_location_path(path);
    check_parsed(parsed);
    FUZZ_CHECK(!is_serialized_location_path(path) || parsed == path);
    std::optional<std::size_t> uncached = select_branch(branches, parsed);
    std::size_t first = 0;  // the selection is the first branch whose pattern matches
    while (first < branches.size() && !match_path_pattern(branches[first].pattern, parsed)) ++first;
    FUZZ_CHECK(uncached ? *uncached == first : first == branches.size());
    FUZZ_CHECK(selection.select(path, nullptr).branch == uncached);
    for (std::size_t entry = 0; entry <= branches.size(); ++entry) {
      PageRouteMatch named{entry, HttpMethod::GET, true};
      FUZZ_CHECK(selection.select(path, &named).branch == uncached);
    }
    if (!own.empty()) continue;

    // The real route table and page handler: the answer with the table's
    // match is the answer of a full selection.
    if (rendered >= 4 || policy != TrailingSlash::Drop || !is_request_target(location)) continue;
    Request request = get_request(location);
    tessel::RouteMatch match = application->route(request);
    if (match.kind != ServiceKind::page) continue;
    FUZZ_CHECK(app_route_selection().select(path, &match.page).branch == uncached);
    ++rendered;
    PageRouteMatch none{branches.size(), match.page.method, false};  // names no entry: a full selection
    std::string plain = answer_page(request, none);
    FUZZ_CHECK(answer_page(request, match.page) == plain);
    bool not_found = uncached && routes[branches[*uncached].route].path == "/*any";
    FUZZ_CHECK(plain.starts_with("HTTP/1.1 404 ") == not_found);
  }
  return 0;
}
