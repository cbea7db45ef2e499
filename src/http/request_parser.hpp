// Parsing of an HTTP/1.x request head (RFC 9112) from bytes into a Request
// whose views point into the input, and the message-body framing rules.
#pragma once

#include <cstdint>
#include <string_view>

#include "http/request.hpp"

namespace tessel {

enum class HeadStatus {
  incomplete,       // no end of head yet
  complete,         // `head_length` bytes form one head
  bad_request,      // 400
  too_many_fields,  // 431
};

enum class BodyFraming { none, length, chunked };

struct ParsedHead {
  HeadStatus status = HeadStatus::incomplete;
  std::size_t head_length = 0;
  BodyFraming framing = BodyFraming::none;
  std::uint64_t content_length = 0;
  bool keep_alive = true;
  bool expect_continue = false;
};

// Offset just past the blank line that ends a head, searching from `from`
// (bytes before it are known not to hold the end); npos when absent.
std::size_t find_head_end(std::string_view buffer, std::size_t from);

// Parses the head at the start of `buffer`. `fields` must have room for
// max_header_fields entries; `request` points into `buffer` and `fields`.
ParsedHead parse_request_head(std::string_view buffer, Request& request, HeaderField* fields);

// As parse_request_head, for a `head` already known to end with its blank
// line (find_head_end gave its length): the end is not looked for again.
// Also for bytes that end with a blank line, which need not be the first:
// the parse stops at the first, and `head_length` of a complete head says
// where; a refused head's end is then find_head_end's.
ParsedHead parse_complete_head(std::string_view head, Request& request, HeaderField* fields);

// True when `bytes` end with a blank line ("\n\n" or "\n\r\n"), so that
// parse_complete_head may take them whole.
inline bool ends_with_blank_line(std::string_view bytes) {
  std::size_t n = bytes.size();
  return n >= 2 && bytes[n - 1] == '\n' &&
         (bytes[n - 2] == '\n' || (n >= 3 && bytes[n - 2] == '\r' && bytes[n - 3] == '\n'));
}

}  // namespace tessel
