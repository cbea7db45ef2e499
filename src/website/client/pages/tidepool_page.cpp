// The shell project's page: a heading and the project's remote display in an embedded frame.
#include "render/view.hpp"

namespace tessel::site {

namespace {
// The remote display, served over HTTPS by the site owner's public host.
constexpr render::ViewTemplate markup = render::view_template(
    R"(<div{hk} class="flex flex-col w-full box-border">)"
    R"(<div{hk} class="flex h-[8vh] place-content-stretch"><h2{hk} class="text-4xl py-8">The (tide) Pool</h2></div>)"
    R"(<iframe src="https://home.example.net/tidepool/vnc" width="800" height="600"{hk} class="place-self-center"></iframe>)"
    R"(</div>)");
}  // namespace

render::View TidepoolPage() { return render::template_element(markup); }

}  // namespace tessel::site
