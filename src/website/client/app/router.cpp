#include "website/client/app/router.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "http/route_listing.hpp"
#include "http/route_pattern.hpp"
#include "render/request_context.hpp"
#include "website/client/app/location.hpp"

namespace tessel::site {

namespace {

thread_local const RouterState* current_router = nullptr;
thread_local RouteListing* route_collector = nullptr;
thread_local const PageRouteMatch* route_table_match = nullptr;

const RouterState default_router{"/", TrailingSlash::Drop, nullptr};

// What the route table compares a branch's path against, when that is a
// literal: the location it equals selects `selection`, found once.
struct LiteralBranch {
  std::string path;                      // empty: the route table's pattern is not a literal
  std::optional<std::size_t> selection;  // the full selection for that path
};

// The branches of the last route tree seen on this thread: they depend only
// on the tree and the router's base path, which is empty here.
struct BranchList {
  const RouteDefinition* routes = nullptr;
  std::size_t route_count = 0;
  TrailingSlash policy = TrailingSlash::Drop;
  std::vector<Branch> branches;
  std::vector<LiteralBranch> literals;  // one per branch, in branch order
  // The catch-all: a splat branch with an empty prefix, which every location
  // matches, when every branch before it is a literal that names its segments
  // only. `earlier_paths` are those literals' segments joined by "/".
  std::optional<std::size_t> catch_all;
  std::vector<std::string> earlier_paths;
};

std::optional<std::size_t> select_in_full(const BranchList& list, std::string_view location) {
  if (is_serialized_location_path(location)) return select_branch(list.branches, location);  // parses to itself
  thread_local std::string parsed;
  parsed.clear();
  append_location_path(parsed, location);
  return select_branch(list.branches, parsed);
}

// The route listing names the branches in branch order with their paths in
// the route table's syntax, so branch i is the table's entry i.
std::vector<LiteralBranch> literal_branches(std::span<const RouteDefinition> routes, const BranchList& list) {
  std::vector<LiteralBranch> literals(list.branches.size());
  for (std::size_t i = 0; i < list.branches.size(); ++i) {
    std::string path = translate_route_path(routes[list.branches[i].route].path);
    if (!is_literal_route_pattern(path)) continue;
    literals[i].selection = select_in_full(list, path);
    literals[i].path = std::move(path);
  }
  return literals;
}

// The branch a splat with an empty prefix decides, and the paths of the
// branches before it; none when one before it has a parameter or a splat.
void find_catch_all(BranchList& list) {
  list.catch_all.reset();
  list.earlier_paths.clear();
  for (std::size_t i = 0; i < list.branches.size(); ++i) {
    const Branch& branch = list.branches[i];
    if (branch.pattern.splat) {
      if (branch.prefix_segments.empty()) list.catch_all = i;
      return;
    }
    std::string path;
    for (std::string_view segment : branch.prefix_segments) {
      if (segment.starts_with(':')) return;
      path.append("/").append(segment);
    }
    list.earlier_paths.push_back(path.empty() ? "/" : std::move(path));
  }
}

const BranchList& branches_for(std::span<const RouteDefinition> routes, const RouterState& router) {
  thread_local BranchList cached;
  if (cached.routes != routes.data() || cached.route_count != routes.size() || cached.policy != router.trailing_slash) {
    cached.routes = routes.data();
    cached.route_count = routes.size();
    cached.policy = router.trailing_slash;
    cached.branches = form_branches(routes, router.trailing_slash);
    cached.literals = literal_branches(routes, cached);
    find_catch_all(cached);
  }
  return cached;
}

// The catch-all decides a location without empty segments that is its own
// serialization and none of the literal paths before it: such a location
// has the segments of a literal only when it is that literal's path.
[[gnu::noinline]] bool catch_all_decides(const BranchList& list, std::string_view location) {
  return is_serialized_location_path_without_empty_segments(location) &&
         std::find(list.earlier_paths.begin(), list.earlier_paths.end(), location) == list.earlier_paths.end();
}

BranchChoice select(const BranchList& list, std::string_view location, const PageRouteMatch* match) {
  if (match != nullptr && match->literal && match->entry < list.literals.size()) {
    const LiteralBranch& literal = list.literals[match->entry];
    if (!literal.path.empty() && literal.path == location) return {literal.selection, true};
  }
  if (match != nullptr && list.catch_all && match->entry == *list.catch_all && catch_all_decides(list, location))
    return {list.catch_all, true};
  return {select_in_full(list, location), false};
}

void record_branches(std::span<const RouteDefinition> routes, const BranchList& list) {
  for (const Branch& branch : list.branches) {
    const RouteDefinition& route = routes[branch.route];
    route_collector->push_back(RouteEntry{"", std::string(route.path), route.mode, route.methods.list()});
  }
}

}  // namespace

std::vector<HttpMethod> MethodSet::list() const {
  std::vector<HttpMethod> methods;
  for (HttpMethod method :
       {HttpMethod::GET, HttpMethod::POST, HttpMethod::PUT, HttpMethod::DELETE, HttpMethod::PATCH}) {
    if (contains(method)) methods.push_back(method);
  }
  return methods;
}

std::vector<Branch> form_branches(std::span<const RouteDefinition> routes, TrailingSlash router_policy) {
  std::vector<Branch> branches;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    std::string_view path = routes[i].path;
    if (routes[i].trailing_slash.value_or(router_policy) == TrailingSlash::Drop) path = drop_trailing_slashes(path);
    PathPattern pattern = PathPattern::parse(path);
    std::vector<std::string_view> segments;
    Segments split(pattern.prefix);
    for (std::string_view segment; split.next(segment);) segments.push_back(segment);
    branches.push_back({i, pattern, branch_score(pattern, i), std::move(segments)});
  }
  std::stable_sort(branches.begin(), branches.end(),
                   [](const Branch& a, const Branch& b) { return a.score > b.score; });
  return branches;
}

std::optional<std::size_t> select_branch(std::span<const Branch> branches, std::string_view location_path) {
  // The location's segments, split once; a location with more than this many
  // is matched pattern by pattern.
  constexpr std::size_t most_segments = 16;
  std::array<std::string_view, most_segments> segments;
  std::size_t count = 0;
  Segments split(location_path);
  for (std::string_view segment; split.next(segment); ++count) {
    if (count == most_segments) {
      std::size_t location_count = Segments::count(location_path);
      for (std::size_t i = 0; i < branches.size(); ++i) {
        if (match_path_pattern(branches[i].pattern, location_path, location_count)) return i;
      }
      return std::nullopt;
    }
    segments[count] = segment;
  }
  std::size_t trailing_slashes = 0;
  while (trailing_slashes < location_path.size() && location_path[location_path.size() - 1 - trailing_slashes] == '/')
    ++trailing_slashes;

  // The rules of match_path_pattern, on the split location.
  for (std::size_t i = 0; i < branches.size(); ++i) {
    const Branch& branch = branches[i];
    std::size_t n = branch.prefix_segments.size();
    bool splat = branch.pattern.splat.has_value();
    if (count < n || (count > n && !splat) || (!splat && trailing_slashes >= 2)) continue;
    bool matches = true;
    for (std::size_t k = 0; k < n && matches; ++k) {
      std::string_view expected = branch.prefix_segments[k];
      matches = expected.starts_with(':') || expected == segments[k];
    }
    if (matches) return i;
  }
  return std::nullopt;
}

BranchChoice select_routed_branch(std::span<const RouteDefinition> routes, TrailingSlash policy,
                                  std::string_view location, const PageRouteMatch* match) {
  RouterState router{location, policy, nullptr};
  return select(branches_for(routes, router), location, match);
}

RouterScope::RouterScope(const RouterOptions& options) : previous_(current_router) {
  std::string_view location = "/";
  if (const render::RouterLocation* router_location = render::use_context<render::RouterLocation>()) {
    location = router_location->text.substr(0, router_location->text.find('?'));  // the query is not matched
  }
  state_ = {location, options.trailing_slash, options.fallback};
  current_router = &state_;
}

RouterScope::~RouterScope() { current_router = previous_; }

View Routes(std::span<const RouteDefinition> routes) {
  return render::component([routes] {
    const RouterState& router = current_router != nullptr ? *current_router : default_router;
    render::take_next_hydration_key();  // the fragment of route definitions; never written
    const BranchList& list = branches_for(routes, router);
    if (route_collector != nullptr) record_branches(routes, list);

    return render::dynamic_child([&] {  // the routed area
      std::optional<std::size_t> branch = select(list, router.location, route_table_match).branch;
      PageComponent page = branch ? routes[list.branches[*branch].route].page : router.fallback;
      if (page == nullptr) return View();
      return render::component([page] { return page(); });
    });
  });
}

RouteTableMatchScope::RouteTableMatchScope(const PageRouteMatch& match) : previous_(route_table_match) {
  route_table_match = &match;
}

RouteTableMatchScope::~RouteTableMatchScope() { route_table_match = previous_; }

RouteCollectorScope::RouteCollectorScope(RouteListing& listing) : previous_(route_collector) {
  route_collector = &listing;
}

RouteCollectorScope::~RouteCollectorScope() { route_collector = previous_; }

}  // namespace tessel::site
