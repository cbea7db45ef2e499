// The database manager's page (Part 3.2): a heading and the manager's web interface in an embedded frame.
#pragma once

#include "render/view.hpp"

namespace tessel::site {

render::View OstrelPage();

}  // namespace tessel::site
