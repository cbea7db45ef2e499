/*
 * Turns route definitions into branches sorted by score, picks the branch for a location path, and
 * renders the page of the route selected for the request. RouteSelection forms the branches once
 * and precomputes answers for literal paths; select uses those when the route table's match allows
 * it, and otherwise scans the branches. Listing entry i stands for branch i, so the listing and
 * the selection need the same routes and policy. Thread-local pointers, set and restored by scope
 * objects, tell Routes which options apply and whether to record.
 */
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

const RouterState default_router{TrailingSlash::Drop, nullptr};

void record_branches(std::span<const RouteDefinition> routes, TrailingSlash policy) {
  for (const Branch& branch : form_branches(routes, policy)) {
    const RouteDefinition& route = routes[branch.route];
    route_collector->push_back(RouteEntry{"", std::string(route.path), route.mode, route.methods.list()});
  }
}

// The branch a splat with an empty prefix decides, with the paths of the
// branches before it; none when one before it has a parameter or a splat.
std::optional<std::size_t> find_catch_all(std::span<const Branch> branches, std::vector<std::string>& earlier_paths) {
  for (std::size_t i = 0; i < branches.size(); ++i) {
    const Branch& branch = branches[i];
    if (branch.pattern.splat) return branch.prefix_segments.empty() ? std::optional(i) : std::nullopt;
    std::string path;
    for (std::string_view segment : branch.prefix_segments) {
      if (segment.starts_with(':')) return std::nullopt;
      path.append("/").append(segment);
    }
    // Joining restores the text: no segments give "/", and the segments "docs" and "" give
    // "/docs/".
    earlier_paths.push_back(path.empty() ? "/" : std::move(path));
  }
  return std::nullopt;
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

// The branches hold views into the text of the route paths, so that text must outlive them.
std::vector<Branch> form_branches(std::span<const RouteDefinition> routes, TrailingSlash router_policy) {
  std::vector<Branch> branches;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    std::string_view path = routes[i].path;
    // Under Drop "/docs/" becomes "/docs" with one segment; under Exact it keeps a second, empty
    // segment and does not match "/docs".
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
    // A 17th segment would be written past the array, so matching starts over here on the unsplit
    // location.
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
    // Without a splat the counts must be equal and at most one trailing slash is allowed:
    // "/docs//" fails for "/docs/:x" although both have two segments.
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

RouteSelection::RouteSelection(std::span<const RouteDefinition> routes, TrailingSlash policy)
    : branches_(form_branches(routes, policy)), literals_(branches_.size()) {
  // The route listing names the branches in branch order with their paths in
  // the route table's syntax, so branch i is the table's entry i.
  for (std::size_t i = 0; i < branches_.size(); ++i) {
    std::string path = translate_route_path(routes[branches_[i].route].path);
    if (!is_literal_route_pattern(path)) continue;
    // An earlier branch may match the same path, as with duplicate routes, so the full selection
    // is stored and not i.
    literals_[i].selection = select_in_full(path);
    literals_[i].path = std::move(path);
  }
  catch_all_ = find_catch_all(branches_, earlier_paths_);
}

std::optional<std::size_t> RouteSelection::select_in_full(std::string_view location) const {
  if (is_serialized_location_path(location)) return select_branch(branches_, location);  // parses to itself
  // The buffer is reused between calls on a thread; the result is an index, so nothing refers to
  // the buffer afterwards.
  thread_local std::string parsed;
  parsed.clear();
  append_location_path(parsed, location);
  return select_branch(branches_, parsed);
}

// The catch-all decides a location without empty segments that is its own
// serialization and none of the literal paths before it: such a location
// has the segments of a literal only when it is that literal's path.
[[gnu::noinline]] bool RouteSelection::catch_all_decides(std::string_view location) const {
  // Comparing text alone would not do: "//docs" differs from "/docs" but splits into the same
  // segment, so the literal branch takes it.
  return is_serialized_location_path_without_empty_segments(location) &&
         std::find(earlier_paths_.begin(), earlier_paths_.end(), location) == earlier_paths_.end();
}

BranchChoice RouteSelection::select(std::string_view location, const PageRouteMatch* match) const {
  if (match != nullptr && match->literal && match->entry < literals_.size()) {
    const LiteralBranch& literal = literals_[match->entry];
    if (!literal.path.empty() && literal.path == location) return {literal.selection, true};
  }
  if (match != nullptr && catch_all_ && match->entry == *catch_all_ && catch_all_decides(location))
    return {catch_all_, true};
  return {select_in_full(location), false};
}

// Copies the options and saves the outer router before replacing it, so nested scopes must end in
// reverse order on the thread that created them.
RouterScope::RouterScope(const RouterOptions& options)
    : state_{options.trailing_slash, options.fallback}, previous_(current_router) {
  current_router = &state_;
}

RouterScope::~RouterScope() { current_router = previous_; }

View Routes(std::span<const RouteDefinition> routes) {
  return render::component([routes] {
    const RouterState& router = current_router != nullptr ? *current_router : default_router;
    render::take_next_hydration_key();  // the fragment of route definitions; never written
    if (route_collector != nullptr) record_branches(routes, router.trailing_slash);

    return render::dynamic_child([&] {  // the routed area
      const render::SelectedRoute* selected = render::use_context<render::SelectedRoute>();
      std::optional<std::size_t> route = selected != nullptr ? selected->index : std::nullopt;
      // The index names a route definition, not a branch. No selection or an index out of range
      // gives the fallback; a selected route with a null page gives an empty View instead.
      PageComponent page = route && *route < routes.size() ? routes[*route].page : router.fallback;
      if (page == nullptr) return View();
      return render::component([page] { return page(); });
    });
  });
}

RouteCollectorScope::RouteCollectorScope(RouteListing& listing) : previous_(route_collector) {
  route_collector = &listing;
}

RouteCollectorScope::~RouteCollectorScope() { route_collector = previous_; }

}  // namespace tessel::site
