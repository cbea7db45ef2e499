#include "website/client/app/app.hpp"

#include "render/head_metadata.hpp"
#include "render/render_arena.hpp"
#include "render/request_context.hpp"
#include "website/client/app/not_found.hpp"

namespace tessel::site {

using render::element;
using render::fragment;
using render::ViewList;

// The pages, each defined in its own file under pages/.
View HomePage();
View TidepoolPage();
View OstrelPage();

namespace {

// The router's options: App's router and the page selection take them from here.
constexpr RouterOptions router_options{.trailing_slash = TrailingSlash::Drop};

// One line per page, before the catch-all.
constexpr RouteDefinition route_tree[] = {
    {.path = "", .page = HomePage},
    {.path = "/tidepool", .page = TidepoolPage},
    {.path = "/ostrel", .page = OstrelPage},
    {.path = "/*any", .page = NotFound},
};

// The header is fixed: its markup is joined when the program is compiled,
// with one hydration key per element, root first, as the element tree of
// the same markup would take them.
constexpr render::ViewTemplate header_markup = render::view_template(
    R"(<header class="flex flex-col h-64 w-screen" style="background-color: rgb(169, 74, 74);"{hk}>)"
    R"(<h1 class="p-8 grow place-content-center text-center text-5xl"{hk}>My Personal Website</h1>)"
    R"(<div class="w-screen flex p-1 justify-center px-30 gap-4" style="background-color: #889E73DD"{hk}>)"
    R"(<a class="text-lg p-4 hover:bg-[#889E73ff] rounded-md" href="/"{hk}>Home</a>)"
    R"(<a class="text-lg p-4 hover:bg-[#889E73ff] rounded-md" href="/tidepool"{hk}>Tidepool</a>)"
    R"(<a class="text-lg p-4 hover:bg-[#889E73ff] rounded-md" href="/lumenray"{hk}>LumenRay</a>)"  // no route: the
                                                                                                   // not-found page
    R"(<a class="text-lg p-4 hover:bg-[#889E73ff] rounded-md" href="/ostrel"{hk}>ostrel</a>)"
    R"(</div></header>)");

// The main area and its content box around the routed page.
constexpr render::ViewTemplate main_area_markup = render::view_template(
    R"(<main{hk}><div class="flex h-screen w-screen max-w-[1300px] m-auto p-4"{hk}>{children}</div></main>)");

View header() { return render::template_element(header_markup); }

View main_area() {
  return render::template_element(main_area_markup, [] { return Routes(route_tree); });
}

}  // namespace

View App() {
  return render::component([] {
    render::ensure_head_metadata();
    return fragment([] {
      return ViewList{
          render::register_stylesheet("/pkg/tessel.css", bundle_tag_id),
          render::register_stylesheet("/assets/website.css"),
          render::set_title("Welcome to My Website"),
          Router(router_options, [] { return fragment([] {
                                        return ViewList{header(), main_area()};
                                      }); }),
      };
    });
  });
}

std::span<const RouteDefinition> app_route_tree() { return route_tree; }

const RouteSelection& app_route_selection() {
  static const RouteSelection selection(route_tree, router_options.trailing_slash);
  return selection;
}

}  // namespace tessel::site

namespace tessel {

RouteListing collect_app_routes() {
  RouteListing listing;
  render::reset_hydration_keys();
  render::reset_render_arena();
  {
    render::RequestContext context;
    context.route_method = {"GET"};
    context.router_location = {"/"};
    render::RequestContextScope scope(context);
    site::RouteCollectorScope collect(listing);
    (void)site::App();
  }
  render::reset_render_arena();
  render::reset_hydration_keys();
  return listing;
}

}  // namespace tessel
