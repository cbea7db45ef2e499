// Response options: the status code and extra headers that
// rendering code records for the response of the current page request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessel::render {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Shared between the rendering code of one request and its handler, which
// run on one thread: the render state that holds it is a worker's (or the
// thread's own), and one render at a time uses it. Most pages record
// nothing; a flag set by each change lets reading and clearing skip the
// fields then.
class ResponseOptions {
 public:
  void set_status(uint16_t status);
  // Replaces every earlier value of that name (names compare case-insensitively).
  void insert_header(std::string_view name, std::string_view value);
  // The status (absent means 200) and a copy of the headers.
  void read(std::optional<uint16_t>& status, HeaderList& headers) const;
  void clear();

 private:
  bool recorded_ = false;  // something was recorded since the last clear
  std::optional<uint16_t> status_;
  HeaderList headers_;
};

// On the current request's response options; false, with nothing recorded,
// outside a page render or for what cannot be sent: a status outside
// 100–999 (it must be three digits on the status line), a header name that
// is not a token, or a CR, LF or NUL in the value (each would end the header
// or the head early, letting page code forge the rest of the response).
bool set_page_status(uint16_t status);
bool insert_page_header(std::string_view name, std::string_view value);

}  // namespace tessel::render
