/*
 * Turns a rendered page into a response, leaving the header fields as constructed when the page
 * has no header list.
 */
#include "render/page_response.hpp"

namespace tessel::render {

Response page_response(const RenderedPage& page) {
  Response response;
  response.status = page.status;
  response.content_type = "text/html";
  if (page.headers != nullptr) response.header_fields = *page.headers;
  response.body = BodyKind::pieces;
  response.pieces = page.chunks;
  return response;
}

}  // namespace tessel::render
