// The database manager's page: a heading and the manager's web interface in an embedded frame.
#pragma once

#include "render/view.hpp"

namespace tessel::site {

render::View OstrelPage();

}  // namespace tessel::site
