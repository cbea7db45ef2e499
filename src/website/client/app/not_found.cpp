/*
 * Sets the 404 status as a side effect of building the view, whose markup is compile-time
 * constant.
 */
#include "website/client/app/not_found.hpp"

#include "render/response_options.hpp"

namespace tessel::site {

namespace {
constexpr render::ViewTemplate markup = render::view_template(R"(<h1{hk}>Not Found</h1>)");
}

render::View NotFound() {
  render::set_page_status(404);
  return render::template_element(markup);
}

}  // namespace tessel::site
