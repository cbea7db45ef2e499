#include "website/client/app/app.hpp"

#include "render/head_metadata.hpp"
#include "render/render_arena.hpp"
#include "render/request_context.hpp"
#include "website/client/app/not_found.hpp"
#include "website/client/pages/home_page.hpp"
#include "website/client/pages/ostrel_page.hpp"
#include "website/client/pages/tidepool_page.hpp"

namespace tessel::site {

using render::element;
using render::fragment;
using render::fixed_text;
using render::ViewList;

namespace {

constexpr RouteDefinition route_tree[] = {
    {.path = "", .page = HomePage},
    {.path = "/tidepool", .page = TidepoolPage},
    {.path = "/ostrel", .page = OstrelPage},
    {.path = "/*any", .page = NotFound},
};

// The frame table. Fixed attribute lists are constexpr, so
// whether their values need escaping is settled at compile time.
using render::Attribute;

constexpr Attribute header_attributes[] = {
    {"class", "flex flex-col h-64 w-screen"},
    {"style", "background-color: rgb(169, 74, 74);"},
};
constexpr Attribute heading_attributes[] = {
    {"class", "p-8 grow place-content-center text-center text-5xl"},
};
constexpr Attribute nav_bar_attributes[] = {
    {"class", "w-screen flex p-1 justify-center px-30 gap-4"},
    {"style", "background-color: #889E73DD"},
};

struct NavLink {
  render::FixedText label;
  Attribute attributes[2];
};
constexpr std::string_view nav_link_class = "text-lg p-4 hover:bg-[#889E73ff] rounded-md";
constexpr NavLink nav_links[] = {
    {"Home", {{"class", nav_link_class}, {"href", "/"}}},
    {"Tidepool", {{"class", nav_link_class}, {"href", "/tidepool"}}},
    {"LumenRay", {{"class", nav_link_class}, {"href", "/lumenray"}}},  // no route: the not-found page
    {"ostrel", {{"class", nav_link_class}, {"href", "/ostrel"}}},
};

constexpr Attribute content_box_attributes[] = {
    {"class", "flex h-screen w-screen max-w-[1300px] m-auto p-4"},
};

View nav_link(const NavLink& link) {
  return element("a", link.attributes, [&link] { return fixed_text(link.label); });
}

View header() {
  return element("header", header_attributes, [] {
    return ViewList{
        element("h1", heading_attributes, [] { return fixed_text("My Personal Website"); }),
        element("div", nav_bar_attributes, [] {
          return ViewList{nav_link(nav_links[0]), nav_link(nav_links[1]), nav_link(nav_links[2]),
                          nav_link(nav_links[3])};
        }),
    };
  });
}

View main_area() {
  return element("main", std::span<const Attribute>(), [] {
    return element("div", content_box_attributes, [] { return Routes(route_tree); });
  });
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
          Router({.trailing_slash = TrailingSlash::Drop}, [] {
            return fragment([] { return ViewList{header(), main_area()}; });
          }),
      };
    });
  });
}

std::span<const RouteDefinition> app_route_tree() { return route_tree; }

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
