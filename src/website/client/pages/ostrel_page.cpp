// The database manager's page: a heading and the manager's web interface in an embedded frame.
#include "render/view.hpp"

namespace tessel::site {

namespace {
// The manager's own web interface on the visitor's loopback interface; no
// path after the port, not even "/".
constexpr render::ViewTemplate markup = render::view_template(
    R"(<div{hk} class="flex flex-col w-full box-border">)"
    R"(<div{hk} class="flex h-[8vh] place-content-stretch"><h2{hk} class="text-4xl py-8">The Ostrel Database Manager</h2></div>)"
    R"(<iframe src="http://127.0.0.1:8080"{hk} class="w-full h-full box-border min-w-[50vw] max-w-[100vw] min-h-[40vh] max-h-[70vh]"></iframe>)"
    R"(</div>)");
}  // namespace

render::View OstrelPage() { return render::template_element(markup); }

}  // namespace tessel::site
