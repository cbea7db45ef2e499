/*
 * Rewrites a page path into server route syntax in one pass, copying plain text, bracing each
 * ":name" and closing with a tail segment for "*".
 */
#include "http/route_listing.hpp"

namespace tessel {

std::string translate_route_path(std::string_view route_path) {
  if (route_path.empty()) return "/";
  std::string path(route_path.substr(0, route_path.find('*')));
  bool splat = route_path.find('*') != std::string_view::npos;
  std::string out;
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] != ':') {
      out += path[i++];
      continue;
    }
    std::size_t end = path.find_first_of(".,/", i + 1);
    if (end == std::string::npos) end = path.size();
    out += "{" + path.substr(i + 1, end - i - 1) + "}";
    i = end;
    if (i < path.size() && (path[i] == '.' || path[i] == ',')) ++i;
  }
  if (splat) out += "{tail:.*}";
  return out;
}

}  // namespace tessel
