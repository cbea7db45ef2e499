// The router: route definitions, the branches formed from them and the page
// selection over them, the router component that holds its options, and the
// routes component whose routed area shows the page selected for the request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "render/view.hpp"
#include "http/route_entry.hpp"
#include "website/client/app/route_match.hpp"

namespace tessel::site {

using render::View;
using PageComponent = View (*)();

enum class TrailingSlash { Drop, Exact };

class MethodSet {
 public:
  constexpr MethodSet(std::initializer_list<HttpMethod> methods) {
    for (HttpMethod method : methods) bits_ |= bit(method);
  }
  constexpr bool contains(HttpMethod method) const { return (bits_ & bit(method)) != 0; }
  std::vector<HttpMethod> list() const;  // in the order of HttpMethod

 private:
  static constexpr uint8_t bit(HttpMethod method) { return static_cast<uint8_t>(1u << static_cast<unsigned>(method)); }
  uint8_t bits_ = 0;
};

struct RouteDefinition {
  std::string_view path;
  PageComponent page = nullptr;
  RenderMode mode = RenderMode::OutOfOrder;
  MethodSet methods = {HttpMethod::GET};
  std::optional<TrailingSlash> trailing_slash;  // unset: the router's policy
};

struct Branch {
  std::size_t route;  // index into the route definitions
  PathPattern pattern;
  int64_t score;
  std::vector<std::string_view> prefix_segments;  // the pattern's prefix, split once
};

// The branches of a tree of leaf routes, in branch order (descending score,
// stable), with the router's policy applied to patterns that set none.
std::vector<Branch> form_branches(std::span<const RouteDefinition> routes, TrailingSlash router_policy);

// The first branch whose pattern matches the location's path (already parsed):
// match_path_pattern's answer, with the location split once for all branches.
std::optional<std::size_t> select_branch(std::span<const Branch> branches, std::string_view location_path);

// A page selection's answer for a location: the branch, and whether the
// route table's match decided it without matching again.
struct BranchChoice {
  std::optional<std::size_t> branch;
  bool from_route_table = false;
};

// The page selection of one route tree, formed once: its branches, and what
// lets the route table's match decide. The page handler selects with it once
// per request, before the render, and the routes component shows that page.
//
// The route table's match decides when it names a branch by a literal path
// and the location is that path (the page is the one selected for that path
// when the branches were formed), or when it names the catch-all (a splat
// with an empty prefix, behind literals only) and the location is its own
// serialization without empty segments and none of those literals' paths.
// Any other location is selected in full: parsed, then matched branch by
// branch. Either way the page is the one a full selection gives.
class RouteSelection {
 public:
  RouteSelection(std::span<const RouteDefinition> routes, TrailingSlash policy);

  // `location` is the path part of the router location, as received; `match`
  // what the route table matched, or null for a full selection.
  BranchChoice select(std::string_view location, const PageRouteMatch* match) const;

  // The route (index into the route tree) of a branch; none for none.
  std::optional<std::size_t> route_of(std::optional<std::size_t> branch) const {
    if (!branch || *branch >= branches_.size()) return std::nullopt;
    return branches_[*branch].route;
  }
  std::span<const Branch> branches() const { return branches_; }

 private:
  // What the route table compares a branch's path against, when that is a
  // literal: the location it equals selects `selection`, found once.
  struct LiteralBranch {
    std::string path;                      // empty: the route table's pattern is not a literal
    std::optional<std::size_t> selection;  // the full selection for that path
  };

  std::optional<std::size_t> select_in_full(std::string_view location) const;
  bool catch_all_decides(std::string_view location) const;

  std::vector<Branch> branches_;
  std::vector<LiteralBranch> literals_;  // one per branch, in branch order
  // The catch-all: a splat branch with an empty prefix, which every location
  // matches, when every branch before it is a literal that names its segments
  // only. `earlier_paths_` are those literals' segments joined by "/".
  std::optional<std::size_t> catch_all_;
  std::vector<std::string> earlier_paths_;
};

// The router of this site has an empty base path, so none is modelled.
struct RouterOptions {
  TrailingSlash trailing_slash = TrailingSlash::Drop;
  PageComponent fallback = nullptr;
};

// The router component: makes its options current while its children are
// built. The location it routes is the page handler's (RouteSelection).
template <render::ChildBuilder Build>
View Router(const RouterOptions& options, Build&& children);

// The routes component: a key for its (never written) fragment of route
// definitions, and the routed area with the page of the route the request
// context's selected route names (selected once, by the page handler, with a
// RouteSelection of this tree); without one, the router's fallback.
View Routes(std::span<const RouteDefinition> routes);

// While one exists on the thread, routes components record their branches
// into `listing` (path left empty).
class RouteCollectorScope {
 public:
  explicit RouteCollectorScope(RouteListing& listing);
  ~RouteCollectorScope();
  RouteCollectorScope(const RouteCollectorScope&) = delete;
  RouteCollectorScope& operator=(const RouteCollectorScope&) = delete;

 private:
  RouteListing* previous_;
};

// --- implementation of the template

struct RouterState {
  TrailingSlash trailing_slash = TrailingSlash::Drop;
  PageComponent fallback = nullptr;
};

class RouterScope {
 public:
  explicit RouterScope(const RouterOptions& options);
  ~RouterScope();
  RouterScope(const RouterScope&) = delete;
  RouterScope& operator=(const RouterScope&) = delete;

 private:
  RouterState state_;
  const RouterState* previous_;
};

template <render::ChildBuilder Build>
View Router(const RouterOptions& options, Build&& children) {
  return render::component([&] {
    RouterScope scope(options);
    return children();
  });
}

}  // namespace tessel::site
