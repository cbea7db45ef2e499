// The answer of the static-file and favicon services, before it is written:
// status, header lines, and either a small text body or an open file whose
// byte range the connection streams in chunks.
#pragma once

#include <cstdint>
#include <string>

#include "base/shared_fd.hpp"

namespace tessel {

struct StaticResponse {
  uint16_t status = 404;
  // Complete header lines, each "Name: value\r\n". Date and Content-Length are
  // added when the answer is written.
  std::string headers;
  std::string body;  // the body when `file` is not set
  SharedFd file;     // when set, the body is [offset, offset + length) of it
  uint64_t offset = 0;
  uint64_t length = 0;
  // The body's first and last byte were found in the page cache lately (see
  // OpenFile::in_page_cache); false when not known.
  bool in_page_cache = false;
  bool content_length = true;  // false for 304: no Content-Length is written

  uint64_t body_length() const { return file ? length : body.size(); }
};

}  // namespace tessel
