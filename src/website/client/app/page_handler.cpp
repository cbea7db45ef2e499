#include "website/client/app/page_handler.hpp"

#include <memory>

#include "http/response_writer.hpp"
#include "render/page_request.hpp"
#include "render/page_response.hpp"
#include "render/render_state.hpp"
#include "website/client/app/app.hpp"

namespace tessel {

Status<std::string> handle_page_request(const Request& request, const SiteSettings& settings,
                                        std::string_view route_method, PageDocument& out) {
  return render::render_page_document(request, settings, route_method, site::App, out);
}

std::function<void(const Request&, const PageRouteMatch&, Exchange&)> make_page_handler(SiteSettings settings) {
  struct State {
    SiteSettings settings;
    render::RenderState render;
  };
  auto state = std::make_shared<State>();
  state->settings = std::move(settings);
  return [state](const Request& request, const PageRouteMatch& route, Exchange& exchange) {
    render::RenderStateScope current(state->render);
    site::RouteTableMatchScope matched(route);
    render::RenderedPage page;
    Status<std::string> rendered =
        render::render_page(request, state->settings, method_name(route.method), site::App, page);
    if (!rendered) {
      exchange.abandon(std::move(rendered.error()));
      return;
    }
    write_response(request, render::page_response(page), exchange);
  };
}

}  // namespace tessel
