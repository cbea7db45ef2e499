/*
 * Collects the app's routes and gives each its path in the server's syntax, with a single GET
 * entry standing in for none.
 */
#include "website/client/app/site_routes.hpp"

#include "http/route_listing.hpp"
#include "website/client/app/app.hpp"

namespace tessel {

RouteListing collect_route_listing() {
  RouteListing listing = collect_app_routes();
  for (RouteEntry& entry : listing) entry.path = translate_route_path(entry.route_path);
  if (listing.empty()) listing.push_back(RouteEntry{"/", "", RenderMode::OutOfOrder, {HttpMethod::GET}});
  return listing;
}

}  // namespace tessel
