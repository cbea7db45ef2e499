// One entry of the route listing: a page path of the route tree and the
// server route pattern that admits requests for it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

enum class RenderMode { OutOfOrder, PartiallyBlocked, InOrder, Async };

enum class HttpMethod { GET, POST, PUT, DELETE, PATCH };

constexpr std::string_view method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::GET:
      return "GET";
    case HttpMethod::POST:
      return "POST";
    case HttpMethod::PUT:
      return "PUT";
    case HttpMethod::DELETE:
      return "DELETE";
    case HttpMethod::PATCH:
      return "PATCH";
  }
  return "GET";
}

struct RouteEntry {
  std::string path;        // server route syntax, e.g. "/{tail:.*}"
  std::string route_path;  // as written in the route tree, e.g. "/*any"
  RenderMode mode = RenderMode::OutOfOrder;
  std::vector<HttpMethod> methods{HttpMethod::GET};
};

using RouteListing = std::vector<RouteEntry>;

// What the route table found for a page request, handed to the page handler
// so that the page selection need not match again what the table matched:
// the index of the listing's entry, the method that entry was declared with,
// and whether the entry's path is a literal (no {name} segment) that the
// request path equals byte for byte.
struct PageRouteMatch {
  std::size_t entry = 0;
  HttpMethod method = HttpMethod::GET;
  bool literal = false;
};

}  // namespace tessel
