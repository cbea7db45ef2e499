// App, the root component of the site: the head registrations, the
// frame every page shares, and the route tree whose routed area holds the
// page the location selects.
#pragma once

#include <span>
#include <string_view>

#include "render/view.hpp"
#include "http/route_entry.hpp"
#include "website/client/app/router.hpp"

namespace tessel::site {

inline constexpr std::string_view bundle_tag_id = "bundle";

// Needs a request context for the head metadata, the response
// options, the router location and the selected route.
render::View App();

// The route tree, in declaration order: the one declaration App, the route
// listing and the page selection use.
std::span<const RouteDefinition> app_route_tree();

// The page selection of the route tree under App's router options, formed on
// first use and never changed after.
const RouteSelection& app_route_selection();

}  // namespace tessel::site

namespace tessel {

// Builds App once with the location "/" outside any request, recording the
// branches of its route tree: one entry per branch in branch order, with
// route_path, mode and methods set and path left empty. The markup is
// discarded and the thread's render state is reset afterwards.
RouteListing collect_app_routes();

}  // namespace tessel
