// An answer as a handler gives it: a status, a few header fields and a body
// (none, bytes, pieces, or a file). The handler writes no protocol text;
// the response writer (http/response_writer.hpp) adds the status line,
// Content-Length or the chunked coding, Connection, Date and the framing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/shared_fd.hpp"

namespace tessel {

// The byte range [offset, offset + length) of an open file.
struct FileBody {
  SharedFd file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool in_page_cache = false;  // known to be, so the connection need not look
};

using HeaderPair = std::pair<std::string, std::string>;  // a field's name and value
using BodyChunk = std::span<const std::string_view>;     // pieces sent as one chunk

enum class BodyKind : unsigned char {
  none,    // no body and no length (304 Not Modified)
  bytes,   // `bytes`, with their Content-Length
  pieces,  // `pieces`, a chunk each (empty ones left out); on HTTP/1.0 as they are, ended by the close
  file,    // `file`, with its Content-Length; the connection streams it after the head
};

struct Response {
  std::uint16_t status = 200;
  std::string_view content_type;  // a media type, the first field when given
  // Fields as complete lines, "Name: value\r\n" each, which the handler
  // built once (a file's, for as long as it is unchanged), then those it
  // adds for this answer.
  std::string_view header_lines;
  std::string_view added_lines;
  std::span<const HeaderPair> header_fields;  // written after the lines, in order
  BodyKind body = BodyKind::none;
  std::string_view bytes;
  std::span<const BodyChunk> pieces;
  FileBody file;
};

}  // namespace tessel
