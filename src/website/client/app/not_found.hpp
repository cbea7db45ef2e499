// The page of every location that names no page (Part 3.2): the heading
// "Not Found", and the status 404 for the response.
#pragma once

#include "render/view.hpp"

namespace tessel::site {

render::View NotFound();

}  // namespace tessel::site
