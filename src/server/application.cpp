#include "server/application.hpp"

#include "http/response_head.hpp"
#include "server/static_answer.hpp"

namespace tessel {

bool is_under_mount(std::string_view path, std::string_view mount_path) {
  return path.substr(0, mount_path.size()) == mount_path &&
         (path.size() == mount_path.size() || path[mount_path.size()] == '/');
}

Application::Application(SiteSettings settings, const RouteListing& listing, PageHandler pages)
    : page_handler_(std::move(pages)), settings_(std::move(settings)) {
  mounts_.push_back(make_static_mount("/pkg", settings_.site_root + "/pkg"));
  mounts_.push_back(make_static_mount("/assets", settings_.site_root));
  for (std::size_t i = 0; i < listing.size(); ++i) {
    for (HttpMethod method : listing[i].methods) {
      RoutePattern pattern(listing[i].path);
      bool literal = pattern.is_literal();
      pages_.push_back(PageResource{std::move(pattern), PageRouteMatch{i, method, literal}, method_name(method)});
    }
  }
}

RouteMatch Application::route(const Request& request) const {
  for (std::size_t i = 0; i < mounts_.size(); ++i)
    if (is_under_mount(request.path, mounts_[i].mount_path)) return RouteMatch{ServiceKind::mount, i};
  // Methods compare exactly: HEAD is not GET.
  if (request.method == "GET" && favicon_.matches(request.path)) return RouteMatch{ServiceKind::favicon};
  for (const PageResource& page : pages_)
    if (request.method == page.method_text && page.pattern.matches(request.path))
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
      if (page_handler_) {
        page_handler_(request, match.page, exchange);
        return;
      }
      break;
    case ServiceKind::not_found:
      break;
  }
  append_status_line(exchange.out, 404);
  exchange.out += "Content-Length: 0\r\n";
  append_common_headers(exchange.out, exchange.keep_alive, request.version, exchange.date);
  exchange.out += "\r\n";
}

std::unique_ptr<Application> make_application(SiteSettings settings, const RouteListing& listing, PageHandler pages) {
  return std::make_unique<Application>(std::move(settings), listing, std::move(pages));
}

}  // namespace tessel
