// The router's location parser and page selection. Input lines starting with
// "@" are route patterns (the site's own route tree when there are none);
// every other line is a location. Properties: the parsed path is a plain
// serialized path that parses to itself; a selection through the per-thread
// cache is the selection made without it, for the pure selection and for a
// whole page rendered with and without the cache.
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
#include "website/client/app/page_selection_cache.hpp"
#include "website/client/app/router.hpp"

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

// The document a page request renders, with or without the selection cache.
PageDocument render_page(std::string_view target, bool uncached) {
  Request request;
  request.method = "GET";
  request.target = target;
  request.path = target.substr(0, target.find('?'));
  request.query = request.path.size() < target.size() ? target.substr(request.path.size() + 1) : std::string_view{};
  static const SiteSettings settings = [] {
    SiteSettings s;
    s.output_name = "tessel";
    return s;
  }();
  PageDocument document;
  if (uncached) {
    RouteListing ignored;
    RouteCollectorScope collect(ignored);
    FUZZ_CHECK(handle_page_request(request, settings, "GET", document).ok());
  } else {
    FUZZ_CHECK(handle_page_request(request, settings, "GET", document).ok());
  }
  return document;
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
  std::vector<Branch> branches = form_branches(routes, policy);

  PageSelectionCache cache;  // an own cache: the keys here are this input's routes
  std::size_t rendered = 0;
  for (std::string_view location : locations) {
    std::string_view path = location.substr(0, location.find('?'));
    std::string parsed = parse_location_path(path);
    check_parsed(parsed);
    std::optional<std::size_t> uncached = select_branch(branches, parsed);
    if (std::optional<std::size_t> hit = cache.find(&branches, path)) {
      FUZZ_CHECK(uncached && *hit == *uncached);
    } else if (uncached) {
      cache.insert(&branches, path, *uncached);
    }

    // The real router, on the site's own tree: rendered once without the
    // cache and twice through it (the second time a hit).
    if (!own.empty() || rendered >= 4 || !is_request_target(location)) continue;
    ++rendered;
    PageDocument plain = render_page(location, true);
    for (int i = 0; i < 2; ++i) {
      PageDocument cached = render_page(location, false);
      FUZZ_CHECK(cached.status == plain.status);
      FUZZ_CHECK(cached.headers == plain.headers);
      FUZZ_CHECK(cached.head_text == plain.head_text);
      FUZZ_CHECK(cached.first_body_chunk == plain.first_body_chunk);
    }
    bool not_found = uncached && routes[branches[*uncached].route].path == "/*any";
    FUZZ_CHECK((plain.status == 404) == not_found);
  }
  return 0;
}
