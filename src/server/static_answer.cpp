/*
 * Appends the head to whatever exchange.out already holds, then either copies the body in behind
 * it or moves the file into exchange.file.
 */
#include "server/static_answer.hpp"

#include "http/response_head.hpp"

namespace tessel {

void write_static_answer(const Request& request, StaticResponse response, Exchange& exchange) {
  std::string& out = exchange.out;
  append_status_line(out, response.status);
  out += response.headers;
  if (response.content_length) {
    out += "Content-Length: ";
    append_decimal(out, response.body_length());
    out += "\r\n";
  }
  append_common_headers(out, exchange.keep_alive, request.version, exchange.date);
  out += "\r\n";
  // Checked after Content-Length is written, so HEAD can still report the length of the body it
  // leaves out.
  if (request.method == "HEAD") return;
  if (!response.file) {
    out += response.body;
    return;
  }
  if (response.length == 0) return;
  exchange.file.emplace(FileBody{std::move(response.file), response.offset, response.length, response.in_page_cache});
}

}  // namespace tessel
