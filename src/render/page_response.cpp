#include "render/page_response.hpp"

#include "http/response_head.hpp"

namespace tessel::render {

void write_page_response(const Request& request, const PageDocument& page, Exchange& exchange) {
  std::string& out = exchange.out;
  bool chunked = request.version == http_1_1;
  if (!chunked) exchange.keep_alive = false;  // a body of unknown length ends with the connection
  append_status_line(out, page.status);
  append_header(out, "Content-Type", "text/html");
  for (const auto& [name, value] : page.headers) append_header(out, name, value);
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  append_common_headers(out, exchange.keep_alive, request.version, exchange.date);
  out += "\r\n";
  if (chunked) {
    append_chunk(out, page.head_text);
    append_chunk(out, page.first_body_chunk);
    append_chunk(out, page_tail_text);
    out += last_chunk;
  } else {
    out += page.head_text;
    out += page.first_body_chunk;
    out += page_tail_text;
  }
}

}  // namespace tessel::render
