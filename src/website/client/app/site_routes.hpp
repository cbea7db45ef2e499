// The site's route listing: the branches of App's route tree with their
// paths in the server route syntax, taken once at start-up.
#pragma once

#include "http/route_entry.hpp"

namespace tessel {

// Never empty: a site without routes serves its root at "/".
RouteListing collect_route_listing();

}  // namespace tessel
