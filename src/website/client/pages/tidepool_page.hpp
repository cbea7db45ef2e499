// The shell project's page: a heading and the project's remote display in an embedded frame.
#pragma once

#include "render/view.hpp"

namespace tessel::site {

render::View TidepoolPage();

}  // namespace tessel::site
