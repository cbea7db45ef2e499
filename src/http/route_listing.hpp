// The route listing's path syntax: page paths of a route tree translated into
// the server route syntax ({name} and {name:expression} segments).
#pragma once

#include <string>
#include <string_view>

#include "http/route_entry.hpp"

namespace tessel {

// "" → "/", "/*any" → "/{tail:.*}", ":id" → "{id}".
std::string translate_route_path(std::string_view route_path);

}  // namespace tessel
