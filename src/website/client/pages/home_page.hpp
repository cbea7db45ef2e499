// The home page: an empty box.
#pragma once

#include "render/view.hpp"

namespace tessel::site {

render::View HomePage();

}  // namespace tessel::site
