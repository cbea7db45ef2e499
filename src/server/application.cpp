/*
 * Decides who answers a request and has the answer written into the exchange. The constructor
 * builds the table of mounts and page routes once; after that, respond asks route for a match and
 * passes the request to the static file answers, the page handler or the 404 at its end. route
 * only reads the table and returns indexes into it, so the order in which entries were added
 * settles which one wins.
 */
#include "server/application.hpp"

#include <cstring>
#include <optional>

#include "http/response_writer.hpp"
#include "server/static_answer.hpp"

namespace tessel {

namespace {

// Short texts compared in line, without a call.
bool begins_with(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (text[i] != prefix[i]) return false;
  return true;
}

// The method of a page route by its exact name (methods are case-sensitive:
// "get" is none), or none.
std::optional<HttpMethod> page_method(std::string_view method) {
  const char* m = method.data();
  // The length picks the candidates first, so each memcmp reads no further than the view, which
  // need not end in a null.
  switch (method.size()) {
    case 3:
      if (std::memcmp(m, "GET", 3) == 0) return HttpMethod::GET;
      if (std::memcmp(m, "PUT", 3) == 0) return HttpMethod::PUT;
      return std::nullopt;
    case 4:
      return std::memcmp(m, "POST", 4) == 0 ? std::optional(HttpMethod::POST) : std::nullopt;
    case 5:
      return std::memcmp(m, "PATCH", 5) == 0 ? std::optional(HttpMethod::PATCH) : std::nullopt;
    case 6:
      return std::memcmp(m, "DELETE", 6) == 0 ? std::optional(HttpMethod::DELETE) : std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

bool is_under_mount(std::string_view path, std::string_view mount_path) {
  // With mount "/pkg", "/pkg" and "/pkg/a.js" match but "/pkgs" does not. The character after the
  // prefix is read only once the path is known to be longer.
  return begins_with(path, mount_path) && (path.size() == mount_path.size() || path[mount_path.size()] == '/');
}

Application::Application(SiteSettings settings, const RouteListing& listing, PageHandler pages)
    : page_handler_(std::move(pages)), settings_(std::move(settings)) {
  // The parameter has been moved from by now, so the paths are built from the member.
  mounts_.push_back(make_static_mount("/pkg", settings_.site_root + "/pkg"));
  mounts_.push_back(make_static_mount("/assets", settings_.site_root));
  for (std::size_t i = 0; i < listing.size(); ++i) {
    for (HttpMethod method : listing[i].methods) {
      RoutePattern pattern(listing[i].path);
      // Asked before the pattern is moved into the table on the next line.
      bool literal = pattern.is_literal();
      pages_.push_back(PageResource{std::move(pattern), PageRouteMatch{i, method, literal}});
    }
  }
}

RouteMatch Application::route(const Request& request) const {
  // Mounts come before the method check, so a HEAD under "/pkg" still reaches its mount.
  for (std::size_t i = 0; i < mounts_.size(); ++i)
    if (is_under_mount(request.path, mounts_[i].mount_path)) return RouteMatch{ServiceKind::mount, i};
  // Methods compare exactly: HEAD is not GET.
  std::optional<HttpMethod> method = page_method(request.method);
  if (!method) return RouteMatch{};
  if (*method == HttpMethod::GET && favicon_.matches(request.path)) return RouteMatch{ServiceKind::favicon};
  // The first entry that fits wins, in listing order.
  for (const PageResource& page : pages_)
    if (page.match.method == *method && page.pattern.matches(request.path))
      return RouteMatch{ServiceKind::page, 0, page.match};
  return RouteMatch{};
}

void Application::respond(const Request& request, Exchange& exchange) const {
  RouteMatch match = route(request);
  switch (match.kind) {
    case ServiceKind::mount:
      write_static_answer(request, answer_mount(mounts_[match.mount], request, files_), exchange);
      return;
    case ServiceKind::favicon:
      write_static_answer(request, answer_favicon(request, settings_, files_), exchange);
      return;
    case ServiceKind::page:
      // Calling an empty std::function would throw; without a handler the request falls through to
      // the 404.
      if (page_handler_) {
        page_handler_(request, match.page, exchange);
        return;
      }
      break;
    case ServiceKind::not_found:
      break;
  }
  write_response(request, {.status = 404, .body = BodyKind::bytes}, exchange);
}

std::unique_ptr<Application> make_application(SiteSettings settings, const RouteListing& listing, PageHandler pages) {
  return std::make_unique<Application>(std::move(settings), listing, std::move(pages));
}

}  // namespace tessel
