// The router: route definitions, the branches formed from them, the
// router component that holds the location, and the routes component whose
// routed area shows the page the location selects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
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

// A routes component's selection for the location's path part: the branch,
// and whether the route table's match decided it (see RouteTableMatchScope).
struct BranchChoice {
  std::optional<std::size_t> branch;
  bool from_route_table = false;
};
BranchChoice select_routed_branch(std::span<const RouteDefinition> routes, TrailingSlash policy,
                                  std::string_view location, const PageRouteMatch* match);

// The router of this site has an empty base path, so none is modelled.
struct RouterOptions {
  TrailingSlash trailing_slash = TrailingSlash::Drop;
  PageComponent fallback = nullptr;
};

// The router component: takes the location from the request context's router
// location and makes itself current while its children are built.
template <render::ChildBuilder Build>
View Router(const RouterOptions& options, Build&& children);

// The routes component: a key for its (never written) fragment of route
// definitions, the branches, and the routed area with the selected page (the
// router's fallback when no branch matches). `routes` must be a constant
// route tree: its branches are cached per thread by its address.
View Routes(std::span<const RouteDefinition> routes);

// While one exists on the thread, routes components take the route table's
// match for the request being rendered: when it names a branch by a literal
// path and the location is that path, the page is the one selected for that
// path once, when the branches were formed; when it names the catch-all (a
// splat with an empty prefix, behind literals only) and the location is its
// own serialization without empty segments and none of those literals' paths,
// the page is the catch-all's; any other location is selected in full.
// Either way the page is the one a full selection gives.
class RouteTableMatchScope {
 public:
  explicit RouteTableMatchScope(const PageRouteMatch& match);
  ~RouteTableMatchScope();
  RouteTableMatchScope(const RouteTableMatchScope&) = delete;
  RouteTableMatchScope& operator=(const RouteTableMatchScope&) = delete;

 private:
  const PageRouteMatch* previous_;
};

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
  std::string_view location;  // the router location's path part, as received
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
