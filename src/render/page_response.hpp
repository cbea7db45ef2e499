// A rendered page as the answer to its request: status, Content-Type, the
// headers the page recorded, then its pieces in order (head text, first body
// chunk, tail). HTTP/1.1 sends them as chunks; HTTP/1.0, which has no chunked
// coding, sends them whole and ends the connection after the body.
#pragma once

#include "http/exchange.hpp"
#include "http/request.hpp"
#include "render/page_document.hpp"
#include "render/page_request.hpp"

namespace tessel::render {

void write_page_response(const Request& request, const PageDocument& page, Exchange& exchange);
// The same answer straight from the render state's buffers: the page's
// pieces are copied once, into the output, with their framing around them.
void write_page_response(const Request& request, const RenderedPage& page, Exchange& exchange);

}  // namespace tessel::render
