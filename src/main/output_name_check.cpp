/*
 * Tests an output name byte by byte for what a URL path segment cannot carry, and separately
 * follows a whole URL to what the server does with it. Both give text fragments for a caller's
 * sentence, and nothing or an empty string when there is nothing to report.
 */
#include "main/output_name_check.hpp"

#include "server/static_path.hpp"
#include "website/client/app/location.hpp"

namespace tessel {

namespace {

bool under(std::string_view path, std::string_view mount) {
  // The byte after the mount must be a slash or the end, so "/pkgs/a.js" is not under "/pkg".
  return path.starts_with(mount) && (path.size() == mount.size() || path[mount.size()] == '/');
}

}  // namespace

std::optional<std::string> output_name_fault(std::string_view name) {
  if (name.empty()) return "is empty";
  if (name == "." || name == "..") return "is \"" + std::string(name) + "\", a dot segment";
  for (char c : name) {
    if (c == '/') return std::string("holds a \"/\"");
    if (c == '\\') return std::string("holds a \"\\\", which a browser reads as \"/\"");
    if (c == '?' || c == '#') return std::string("holds a \"") + c + "\", where a browser ends the path";
    if (c == '%') return std::string("holds a \"%\", which tessel decodes as an escape");
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::string("holds a control character");
  }
  if (name.front() == '.' || name.front() == '*')
    return std::string("begins with \"") + name.front() + "\", which the static mount refuses";
  return std::nullopt;
}

std::string url_fate(std::string_view url, std::string_view file_name) {
  if (!url.starts_with('/')) return "";  // another server's URL (CDN_PKG_PATH)
  const std::string resolved = site::parse_location_path(url);
  std::string fate = resolved == url ? "" : ", which a browser requests as " + resolved;
  for (std::string_view mount : {"/pkg", "/assets"}) {
    if (!under(resolved, mount)) continue;
    std::string path;
    // The mount is cut off first: "/pkg/site.js" is walked as "/site.js".
    if (std::optional<PathRefusal> refused = walk_mount_path(std::string_view(resolved).substr(mount.size()), path))
      return fate + ", which tessel refuses with 400 (" + path_refusal_message(*refused) + ")";
    // Only the expected file directly under /pkg adds no clause; a path under /assets is always
    // spelled out.
    if (mount != "/pkg" || path != "/" + std::string(file_name))
      fate += ", which tessel looks up as " + (mount == "/pkg" ? "pkg" + path : path.substr(1)) + " in the site root";
    return fate;
  }
  return fate + ", a page path, answered with the not-found page";
}

}  // namespace tessel
