// The home page (Part 3.2): an empty box.
#pragma once

#include "render/view.hpp"

namespace tessel::site {

render::View HomePage();

}  // namespace tessel::site
