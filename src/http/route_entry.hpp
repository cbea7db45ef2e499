// One entry of the route listing: a page path of the route tree and the
// server route pattern that admits requests for it.
#pragma once

#include <string>
#include <vector>

namespace tessel {

enum class RenderMode { OutOfOrder, PartiallyBlocked, InOrder, Async };

enum class HttpMethod { GET, POST, PUT, DELETE, PATCH };

std::string_view method_name(HttpMethod method);

struct RouteEntry {
  std::string path;        // server route syntax, e.g. "/{tail:.*}"
  std::string route_path;  // as written in the route tree, e.g. "/*any"
  RenderMode mode = RenderMode::OutOfOrder;
  std::vector<HttpMethod> methods{HttpMethod::GET};
};

using RouteListing = std::vector<RouteEntry>;

}  // namespace tessel
