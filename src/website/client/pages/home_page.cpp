// The home page: an empty box.
#include "render/view.hpp"

namespace tessel::site {

namespace {
constexpr render::ViewTemplate markup =
    render::view_template(R"(<div{hk} class="grid items-center justify-center w-screen h-screen"></div>)");
}

render::View HomePage() { return render::template_element(markup); }

}  // namespace tessel::site
