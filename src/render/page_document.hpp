// A rendered page in buffers of its own: status, the headers its rendering
// recorded, and its pieces, which are sent in the order head_text,
// first_body_chunk, page_tail_text (render/page_response.hpp).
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
