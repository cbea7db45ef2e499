/*
 * Maps a static service's result onto the response writer's answer, picking one of three body
 * kinds, then passes it on.
 */
#include "server/static_answer.hpp"

#include "http/response_writer.hpp"

namespace tessel {

void write_static_answer(const Request& request, StaticResponse response, Exchange& exchange) {
  Response answer;
  answer.status = response.status;
  answer.header_lines = response.file_lines();
  answer.added_lines = response.added.view();
  // Tested before the file, so a 304 gets no body even if a file is set.
  if (!response.content_length) {
    answer.body = BodyKind::none;
  } else if (response.file) {
    answer.body = BodyKind::file;
    answer.file = FileBody{std::move(response.file), response.offset, response.length, response.in_page_cache};
  } else {
    answer.body = BodyKind::bytes;
    answer.bytes = response.body;
  }
  write_response(request, std::move(answer), exchange);
}

}  // namespace tessel
