// The page request handler: renders the application frame for one request
// into the pieces of a page document. The connection layer frames and sends
// them (chunked on HTTP/1.1) in the order head_text, first_body_chunk, tail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings/site_settings.hpp"
#include "http/request.hpp"

namespace tessel {

inline constexpr std::string_view page_tail_text = "</body></html>";

struct PageDocument {
  uint16_t status = 200;
  // Headers recorded by rendering code, appended after Content-Type "text/html".
  std::vector<std::pair<std::string, std::string>> headers;
  std::string head_text;
  std::string first_body_chunk;

  // Keeps the buffers' capacity so a reused document costs no allocation.
  void clear() {
    status = 200;
    headers.clear();
    head_text.clear();
    first_body_chunk.clear();
  }
};

}  // namespace tessel
