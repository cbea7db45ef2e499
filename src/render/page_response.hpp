// A rendered page as the answer to its request: its status, Content-Type
// text/html, the headers the page recorded, and its body in three chunks
// (head text, first body chunk, tail). The response writer frames it; the
// answer views the page, so it is written before the next render.
#pragma once

#include "http/response.hpp"
#include "render/page_request.hpp"

namespace tessel::render {

Response page_response(const RenderedPage& page);

}  // namespace tessel::render
