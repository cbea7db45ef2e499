#include "website/client/app/page_handler.hpp"

#include <memory>

#include "http/response_writer.hpp"
#include "render/page_request.hpp"
#include "render/page_response.hpp"
#include "render/render_state.hpp"
#include "website/client/app/app.hpp"

namespace tessel {

namespace {

// The one page selection of a request: the route table's match where it
// decides, else the full selection of the location, which is the request's
// path (the router location up to its query).
render::PageRoute select_page(const site::RouteSelection& routes, const Request& request, std::string_view method,
                              const PageRouteMatch* match) {
  return {method, routes.route_of(routes.select(request.path, match).branch)};
}

}  // namespace

Status<std::string> handle_page_request(const Request& request, const SiteSettings& settings,
                                        std::string_view route_method, PageDocument& out) {
  render::PageRoute route;
  try {
    route = select_page(site::app_route_selection(), request, route_method, nullptr);
  } catch (...) {  // as in the page handler
    out.clear();
    return failure(std::string("failed to select the page"));
  }
  return render::render_page_document(request, settings, route, site::App, out);
}

std::function<void(const Request&, const PageRouteMatch&, Exchange&)> make_page_handler(SiteSettings settings) {
  struct State {
    SiteSettings settings;
    render::RenderState render;
    const site::RouteSelection* routes = nullptr;
  };
  auto state = std::make_shared<State>();
  state->settings = std::move(settings);
  state->routes = &site::app_route_selection();
  return [state](const Request& request, const PageRouteMatch& match, Exchange& exchange) {
    render::RenderStateScope current(state->render);
    render::PageRoute route;
    try {
      route = select_page(*state->routes, request, method_name(match.method), &match);
    } catch (...) {  // the location's scratch text could not grow: nothing escapes the handler
      exchange.abandon("failed to select the page");
      return;
    }
    render::RenderedPage page;
    Status<std::string> rendered = render::render_page(request, state->settings, route, site::App, page);
    if (!rendered) {
      exchange.abandon(std::move(rendered.error()));
      return;
    }
    write_response(request, render::page_response(page), exchange);
  };
}

}  // namespace tessel
