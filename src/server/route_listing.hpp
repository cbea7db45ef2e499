// The route listing: the page paths of the route tree, translated into the
// server route syntax ({name} and {name:expression} segments).
#pragma once

#include <string>
#include <string_view>

#include "server/route_entry.hpp"

namespace tessel {

// "" → "/", "/*any" → "/{tail:.*}", ":id" → "{id}".
std::string translate_route_path(std::string_view route_path);

// Taken once at start-up from the site's route tree; never empty.
RouteListing collect_route_listing();

}  // namespace tessel
