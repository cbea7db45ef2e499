// The page of every location that names no page: the heading
// "Not Found", and the status 404 for the response.
#pragma once

#include "render/view.hpp"

namespace tessel::site {

render::View NotFound();

}  // namespace tessel::site
